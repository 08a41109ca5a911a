// Fuzz target: any bytes as one complete MBAP frame handed to the request decoder and the map.
// The reply must fit its buffer and announce its own length.

#include "ModBusIf.h"
#include "ModBusReq.h"

#include "basis/Log.h"
#include "basis/Timer.h"
#include "simcommon/SysRoot.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

// An end time that finds no extract file logs a line each time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZELLogSetQuiet(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // No link and no servers: writes become signals nobody receives. An end time writes the
    // extract, so the fixed paths resolve below a sysroot of this run; the pool never ticks.
    static sim::SysRoot& root = sim::SysRoot::get();
    static TimerPool pool;
    static std::shared_ptr<ModBusIf> mb = [] {
        ModBusIfConfig config;
        config.pool = &pool;
        return std::make_shared<ModBusIf>(config);
    }();
    (void)root;
    // The connection hands over only frames of 8 to 1028 bytes whose length field matches.
    if (size < 8 || size > 1028)
        return 0;
    std::uint8_t frame[1028];
    std::memcpy(frame, data, size);
    frame[4] = static_cast<std::uint8_t>((size - 6) >> 8);
    frame[5] = static_cast<std::uint8_t>(size - 6);
    std::unique_ptr<ModBusReq> req = ModBusReq::create(mb, frame, size);
    req->ServiceReq();
    const std::uint8_t* r = req->reply();
    const std::size_t n = req->replyLength();
    if (n < 9 || n > modbus::MaxReply || std::size_t((r[4] << 8) | r[5]) != n - 6)
        std::abort();
    return 0;
}
