/*
 * Splits each row of a kernel socket table at white space and hands it to the callback. A row with
 * missing or malformed fields is skipped, and a table that cannot be opened gives no calls.
 */
#include "os/socket_table_linux.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace varnix::os {

void ForEachSocketRow(const char* table, const std::function<bool(const SocketRow& row)>& each) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, queues, timer, retransmits, timeout;
    SocketRow row;
    if (!(fields >> slot >> local >> remote >> row.state >> queues >> timer >> retransmits >>
          row.uid >> timeout >> row.inode)) {
      continue;
    }
    // "0100007F:0050" gives the address "0100007F" and port 80.
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    const char* port = local.data() + colon + 1;
    const char* end = local.data() + local.size();
    if (std::from_chars(port, end, row.local_port, 16).ptr != end) continue;
    row.local_address = local.substr(0, colon);
    // The row lives for this turn only: a callback must copy what it keeps.
    if (!each(row)) return;
  }
}

}  // namespace varnix::os
