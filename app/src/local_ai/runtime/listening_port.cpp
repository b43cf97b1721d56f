#include "local_ai/runtime/listening_port.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/process_table.hpp"

namespace local_ai::runtime {
namespace {

constexpr std::string_view kListenState = "0A";

// The next field separated by blanks; advances `text` past it.
std::string_view next_field(std::string_view& text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  const size_t end = std::min(text.find_first_of(" \t"), text.size());
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end);
  return field;
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool all_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The address as the table writes it: 8 hex digits (IPv4) or 32 (IPv6), each 32-bit group in
// the kernel's byte order (little-endian here).
bool reaches_loopback_v4(std::string_view address) {
  if (address.size() == 8) return address == "0100007F" || address == "00000000";
  if (address.size() == 32) {
    // "::" (a dual-stack socket), ::ffff:127.0.0.1 and ::ffff:0.0.0.0.
    return address == "00000000000000000000000000000000" || address == "0000000000000000FFFF00000100007F" ||
           address == "0000000000000000FFFF000000000000";
  }
  return false;
}

std::string read_file(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::optional<SocketRow> parse_socket_row(std::string_view line) {
  std::string_view rest = line;
  const std::string_view slot = next_field(rest);
  if (slot.size() < 2 || slot.back() != ':' || !parse_number<unsigned>(slot.substr(0, slot.size() - 1), 10))
    return std::nullopt;
  const std::string_view local = next_field(rest);
  const size_t colon = local.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = local.substr(0, colon);
  if ((address.size() != 8 && address.size() != 32) || !all_hex(address)) return std::nullopt;
  auto port = parse_number<uint16_t>(local.substr(colon + 1), 16);
  if (!port) return std::nullopt;
  next_field(rest);  // remote address
  const std::string_view state = next_field(rest);
  if (state.size() != 2 || !all_hex(state)) return std::nullopt;
  // tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, timeout, then the inode.
  for (int i = 0; i < 5; ++i)
    if (next_field(rest).empty()) return std::nullopt;
  auto inode = parse_number<uint64_t>(next_field(rest), 10);
  if (!inode) return std::nullopt;
  SocketRow row;
  row.local_port = *port;
  row.listening = state == kListenState;
  row.reaches_loopback_v4 = reaches_loopback_v4(address);
  row.inode = *inode;
  return row;
}

std::set<uint64_t> loopback_listeners(std::string_view table_text, uint16_t port) {
  std::set<uint64_t> found;
  while (!table_text.empty()) {
    const size_t end = std::min(table_text.find('\n'), table_text.size());
    auto row = parse_socket_row(table_text.substr(0, end));
    table_text.remove_prefix(std::min(end + 1, table_text.size()));
    if (row && row->listening && row->local_port == port && row->reaches_loopback_v4 && row->inode != 0)
      found.insert(row->inode);
  }
  return found;
}

std::set<uint16_t> loopback_ports_of(std::string_view table_text, const std::set<uint64_t>& inodes) {
  std::set<uint16_t> found;
  while (!table_text.empty()) {
    const size_t end = std::min(table_text.find('\n'), table_text.size());
    auto row = parse_socket_row(table_text.substr(0, end));
    table_text.remove_prefix(std::min(end + 1, table_text.size()));
    if (row && row->listening && row->reaches_loopback_v4 && inodes.contains(row->inode)) found.insert(row->local_port);
  }
  return found;
}

std::set<uint64_t> sockets_of_process_tree(pid_t pid) {
  std::vector<pid_t> tree{pid};
  if (auto table = ::runtime::snapshot_processes()) {
    for (size_t i = 0; i < tree.size(); ++i)
      for (const auto& [other, info] : *table)
        if (info.ppid == tree[i] && other != tree[i]) tree.push_back(other);
  }
  std::set<uint64_t> inodes;
  for (pid_t member : tree) {
    const std::string folder = "/proc/" + std::to_string(member) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      char target[64];
      const std::string link = folder + "/" + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string_view text(target, static_cast<size_t>(n));
      constexpr std::string_view kPrefix = "socket:[";
      if (!text.starts_with(kPrefix) || !text.ends_with("]")) continue;
      if (auto inode = parse_number<uint64_t>(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1), 10))
        inodes.insert(*inode);
    }
    ::closedir(dir);
  }
  return inodes;
}

Owner port_owner(pid_t pid, uint16_t port) {
  std::set<uint64_t> listeners = loopback_listeners(read_file("/proc/net/tcp"), port);
  listeners.merge(loopback_listeners(read_file("/proc/net/tcp6"), port));
  if (listeners.empty()) return Owner::kNobody;
  const std::set<uint64_t> held = sockets_of_process_tree(pid);
  for (uint64_t inode : listeners)
    if (!held.contains(inode)) return Owner::kOther;
  return Owner::kProcess;
}

std::set<uint16_t> listening_ports(pid_t pid) {
  const std::set<uint64_t> held = sockets_of_process_tree(pid);
  if (held.empty()) return {};
  std::set<uint16_t> ports = loopback_ports_of(read_file("/proc/net/tcp"), held);
  ports.merge(loopback_ports_of(read_file("/proc/net/tcp6"), held));
  return ports;
}

}  // namespace local_ai::runtime
