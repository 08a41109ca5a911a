// The client's default ModBus TCP port. Binds the fixed port 1502: in a network namespace of
// its own where the build has one, else under the CTest resource lock port1502.
//
// Fault: the test failed whenever an instrument running on the machine held port 1502.

#include "simcommon/SysRoot.h"
#include "simmodbus/ModBusSlave.h"
#include "toolbox/ModBusClient.h"
#include "zeltest/OwnNetwork.h"
#include "zeltest/Unavailable.h"

#include <gtest/gtest.h>

TEST(ModBusTcpPort, ConnectsToPort1502ByDefault) {
#ifdef ZEL_TEST_OWN_NETWORK
    ASSERT_EQ(zeltest::enterOwnNetwork(), "")
        << "no network namespace of its own for this test (run as root, or configure with "
           "-DZEL_TEST_OWN_NETWORK=OFF)";
#endif
    sim::SysRoot::get();
    sim::modbus::TcpSlave server(ModBusClient::kDefaultTcpPort);
    if (!server.listening())
        ZEL_TEST_UNAVAILABLE("TCP port " << ModBusClient::kDefaultTcpPort
                                         << " is held by another process");
    server.addSlave(11)->setRegister(0, 4321);
    ModBusClient client;
    ASSERT_TRUE(client.OpenNetwork("127.0.0.1"));
    uint16_t v = 0;
    ASSERT_TRUE(client.ReadShorts(11, 0, 1, &v));
    EXPECT_EQ(v, 4321);
}
