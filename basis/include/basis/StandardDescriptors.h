#pragma once

// Opens /dev/null on each of the standard descriptors 0-2 that is closed. A program started
// with one closed would otherwise hand that number to the first socket or port it opens, and
// every log line written to standard output or error would go there.
void ZELOpenClosedStandardDescriptors();
