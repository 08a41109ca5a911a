#pragma once

#include <string>

// The one way the system reads the shadow password database. On the device it asks the
// system (getspnam); with ZEL_SYSROOT set it reads $ZEL_SYSROOT/etc/shadow (same format), so
// a test never sees the real entries.
//
// True and the entry's encrypted password in `hash` when `user` has an entry; false when it
// has none or the database cannot be read. Any thread.
bool ZELShadowHash(const std::string& user, std::string& hash);
