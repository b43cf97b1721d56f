#pragma once
// Who listens on a loopback TCP port: the kernel's socket tables (/proc/net/tcp and
// /proc/net/tcp6) name the inode of each listening socket, and the descriptors of a process
// (/proc/<pid>/fd) name the inodes of the sockets it holds. The local AI supervisor asks this
// after a server's health route answered, so that an old or foreign program on the port is
// never taken for the server it just started.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

namespace local_ai::runtime {

// One row of a socket table.
struct SocketRow {
  uint16_t local_port = 0;
  bool listening = false;
  // Whether a connection to 127.0.0.1 can reach the socket: bound to 127.0.0.1 or to the
  // unspecified address (IPv4, IPv6, or 127.0.0.1 mapped into IPv6).
  bool reaches_loopback_v4 = false;
  uint64_t inode = 0;
};

// Reads one data row of /proc/net/tcp or /proc/net/tcp6; none for the header or a malformed
// row.
std::optional<SocketRow> parse_socket_row(std::string_view line);

// The inodes of the listening sockets on `port` that connections to 127.0.0.1 reach, from the
// text of the tables.
std::set<uint64_t> loopback_listeners(std::string_view table_text, uint16_t port);

// The ports of the listening sockets among `inodes` that connections to 127.0.0.1 reach, from
// the text of the tables.
std::set<uint16_t> loopback_ports_of(std::string_view table_text, const std::set<uint64_t>& inodes);

// The inodes of the sockets held by `pid` and by its descendants (those readable).
std::set<uint64_t> sockets_of_process_tree(pid_t pid);

enum class Owner {
  kNobody,   // nothing listens on the port
  kProcess,  // every listener belongs to the process or its descendants
  kOther,    // some listener belongs to another program
};

// Who listens on 127.0.0.1:`port`, as seen from the process `pid`.
Owner port_owner(pid_t pid, uint16_t port);

// The loopback ports `pid` and its descendants listen on.
std::set<uint16_t> listening_ports(pid_t pid);

}  // namespace local_ai::runtime
