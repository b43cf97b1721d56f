#include "local_ai/runtime/listening_port.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/runtime.hpp"
#include "testing/local_server_stand_ins.hpp"

namespace {

TEST(ListeningPort, SocketTableRows) {
  struct Case {
    const char* line;
    std::optional<local_ai::runtime::SocketRow> row;
  };
  using R = local_ai::runtime::SocketRow;
  const Case cases[] = {
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", {}},
      {"   0: 0100007F:1FF3 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 412345 1 "
       "0000000000000000 100 0 0 10 0",
       R{8179, true, true, 412345}},
      {"   1: 00000000:1FF2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 77 1",
       R{8178, true, true, 77}},
      {"   2: 0100007F:1FF3 0100007F:D2A4 01 00000000:00000000 00:00000000 00000000  1000        0 99 1",
       R{8179, false, true, 99}},
      {"   3: 0101A8C0:1FF3 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 5 1",
       R{8179, true, false, 5}},
      {"   0: 00000000000000000000000000000000:1FF3 00000000000000000000000000000000:0000 0A "
       "00000000:00000000 00:00000000 00000000  1000        0 6 1",
       R{8179, true, true, 6}},
      {"   0: 0000000000000000FFFF00000100007F:1FF3 00000000000000000000000000000000:0000 0A "
       "00000000:00000000 00:00000000 00000000  1000        0 7 1",
       R{8179, true, true, 7}},
      {"   0: 00000000000000000000000001000000:1FF3 00000000000000000000000000000000:0000 0A "
       "00000000:00000000 00:00000000 00000000  1000        0 8 1",
       R{8179, true, false, 8}},
      {"   0: 0100007F:1FF3 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0", {}},
      {"   0: 0100007F:XYZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 5", {}},
      {"   0: 0100007F:1FF3 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 -5", {}},
      {"   0: 0100007F:123456 00000000:0000 0A 0:0 0:0 0 1000 0 5", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto row = local_ai::runtime::parse_socket_row(c.line);
    ASSERT_EQ(row.has_value(), c.row.has_value());
    if (!row) continue;
    EXPECT_EQ(row->local_port, c.row->local_port);
    EXPECT_EQ(row->listening, c.row->listening);
    EXPECT_EQ(row->reaches_loopback_v4, c.row->reaches_loopback_v4);
    EXPECT_EQ(row->inode, c.row->inode);
  }
}

// The ports of a process's own listening sockets: a connection, a socket of another process
// and one not reachable over 127.0.0.1 are left out.
TEST(ListeningPort, PortsOfTheSocketsAProcessHolds) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1FF3 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1\n"
      "   1: 00000000:1FF2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 12 1\n"
      "   2: 0100007F:1FF1 0100007F:D2A4 01 00000000:00000000 00:00000000 00000000  1000        0 13 1\n"
      "   3: 0101A8C0:1FF0 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 14 1\n"
      "   4: 0100007F:1FEF 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 15 1\n";
  EXPECT_EQ(local_ai::runtime::loopback_ports_of(table, {11, 12, 13, 14}), (std::set<uint16_t>{8178, 8179}));
  EXPECT_EQ(local_ai::runtime::loopback_ports_of(table, {}), std::set<uint16_t>{});
  EXPECT_EQ(local_ai::runtime::loopback_ports_of("", {11}), std::set<uint16_t>{});
}

TEST(ListeningPort, TellsTheProcessHoldingAPortFromAnotherProgram) {
  const uint16_t port = testing_support::free_loopback_port();
  EXPECT_EQ(local_ai::runtime::port_owner(::getpid(), port), local_ai::runtime::Owner::kNobody);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(local_ai::runtime::port_owner(::getpid(), port), local_ai::runtime::Owner::kProcess);
  EXPECT_TRUE(local_ai::runtime::listening_ports(::getpid()).contains(port));

  // A child of ours holds none of our sockets: for it, the listener is another program's.
  runtime::Runtime rt;
  runtime::Command sleep{"sleep", {"30"}};
  auto child = rt.workers.spawn(sleep);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(local_ai::runtime::port_owner(child->id(), port), local_ai::runtime::Owner::kOther);
  EXPECT_FALSE(local_ai::runtime::listening_ports(child->id()).contains(port));
  ::close(fd);
  EXPECT_EQ(local_ai::runtime::port_owner(child->id(), port), local_ai::runtime::Owner::kNobody);
}

}  // namespace
