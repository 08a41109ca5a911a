// The client's default ModBus TCP port. Binds the fixed port 1502 (CTest resource lock
// port1502).

#include "simcommon/SysRoot.h"
#include "simmodbus/ModBusSlave.h"
#include "toolbox/ModBusClient.h"

#include <gtest/gtest.h>

TEST(ModBusTcpPort, ConnectsToPort1502ByDefault) {
    sim::SysRoot::get();
    sim::modbus::TcpSlave server(ModBusClient::kDefaultTcpPort);
    ASSERT_TRUE(server.listening());
    server.addSlave(11)->setRegister(0, 4321);
    ModBusClient client;
    ASSERT_TRUE(client.OpenNetwork("127.0.0.1"));
    uint16_t v = 0;
    ASSERT_TRUE(client.ReadShorts(11, 0, 1, &v));
    EXPECT_EQ(v, 4321);
}
