#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "doctor_remote.h"
#include "proc_process.h"
#include "terminal_text.h"

namespace sdsc::tool {
namespace {

// One socket of /proc/net/tcp or /proc/net/tcp6:
// "sl local rem st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ...",
// where timeout is the count of unanswered probes (keepalive, zero window).
struct TcpSocket {
  unsigned long long inode = 0;
  std::string local, peer;  // "10.0.0.2:41234", "[::1]:3005"
  unsigned state = 0;
  unsigned long sendQueue = 0;  // bytes sent and not yet acknowledged
  unsigned retransmits = 0;
  unsigned probes = 0;
};

constexpr unsigned kEstablished = 0x01, kSynSent = 0x02, kListen = 0x0A;

const char* StateName(unsigned state) {
  static const char* const kNames[] = {"?",         "ESTABLISHED", "SYN-SENT",   "SYN-RECV", "FIN-WAIT-1", "FIN-WAIT-2",
                                       "TIME-WAIT", "CLOSE",       "CLOSE-WAIT", "LAST-ACK", "LISTEN",     "CLOSING"};
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "?";
}

// "0100007F:1F90": the kernel prints the address as the words of its bytes
// in this machine's order, the port as a number.
bool Endpoint(const std::string& text, bool v6, std::string* shown) {
  const size_t colon = text.find(':');
  const size_t words = v6 ? 4 : 1;
  if (colon != words * 8 || text.size() <= colon + 1) return false;
  uint32_t address[4] = {};
  for (size_t i = 0; i < words; ++i) {
    char* end = nullptr;
    const std::string word = text.substr(i * 8, 8);
    address[i] = uint32_t(std::strtoul(word.c_str(), &end, 16));
    if (end != word.c_str() + 8) return false;
  }
  char* end = nullptr;
  const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 16);
  if (*end != '\0' || port > 65535) return false;
  char buffer[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, address, buffer, sizeof buffer) == nullptr) return false;
  std::string host = buffer;
  // An IPv4 peer of an IPv6 socket is shown as IPv4.
  if (v6 && host.rfind("::ffff:", 0) == 0 && host.find('.') != std::string::npos) {
    host = host.substr(7);
    v6 = false;
  }
  *shown = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  return true;
}

std::vector<TcpSocket> TcpSockets() {
  std::vector<TcpSocket> sockets;
  for (const bool v6 : {false, true}) {
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string number, local, peer, state, queues, timer, uid;
      TcpSocket s;
      unsigned long timeout = 0;
      if (!(words >> number >> local >> peer >> state >> queues >> timer >> std::hex >> s.retransmits >> std::dec >>
            uid >> timeout >> s.inode))
        continue;
      s.state = unsigned(std::strtoul(state.c_str(), nullptr, 16));
      s.sendQueue = std::strtoul(queues.c_str(), nullptr, 16);
      s.probes = unsigned(timeout);
      if (Endpoint(local, v6, &s.local) && Endpoint(peer, v6, &s.peer) && s.inode != 0) sockets.push_back(s);
    }
  }
  return sockets;
}

// The path a socat command line's PTY address links (its link= option),
// in any of its arguments; "" when none.
std::string LinkNamed(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg.rfind("PTY", 0) != 0 && arg.rfind("pty", 0) != 0) continue;
    const size_t at = arg.find(",link=");
    if (at == std::string::npos) continue;
    const size_t from = at + 6;
    return arg.substr(from, arg.find(',', from) - from);
  }
  return std::string();
}

// The address of the phone's machine that a socat command line names:
// its TCP or OpenSSL address up to its first option ("TCP:10.0.0.1:3005").
std::string AddressNamed(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    std::string upper;
    for (char c : args[i].substr(0, args[i].find(':'))) upper += char(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "TCP" || upper == "TCP4" || upper == "TCP6" || upper == "TCP-CONNECT" || upper == "OPENSSL" ||
        upper == "SSL" || upper == "OPENSSL-CONNECT")
      return TerminalText(args[i].substr(0, args[i].find(',')));
  }
  return std::string();
}

// Whether the link a command line names is this entry: the same file, or
// (the entry missing) the same path.
bool IsEntry(const std::string& named, const std::string& entry, const struct stat* entryStat) {
  if (named.empty()) return false;
  if (named == entry) return true;
  struct stat st {};
  return entryStat != nullptr && lstat(named.c_str(), &st) == 0 && st.st_ino == entryStat->st_ino &&
         st.st_dev == entryStat->st_dev;
}

// The "HOST:PORT" of a numeric address that a socat address names
// ("TCP:10.0.0.1:3005", "TCP6:[::1]:3005"), as a TcpSocket shows its peer;
// "" for a host name.
std::string NumericPeer(const std::string& address) {
  const size_t colon = address.find(':');
  if (colon == std::string::npos) return std::string();
  std::string rest = address.substr(colon + 1);
  const size_t last = rest.rfind(':');
  if (last == std::string::npos) return std::string();
  std::string host = rest.substr(0, last);
  const std::string port = rest.substr(last + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return std::string();
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return host + ":" + std::to_string(std::stoul(port));
  char shown[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET6, host.c_str(), bytes) == 1 && inet_ntop(AF_INET6, bytes, shown, sizeof shown) != nullptr)
    return "[" + std::string(shown) + "]:" + std::to_string(std::stoul(port));
  return std::string();
}

struct RemoteClient {
  int pid = 0;
  std::string program;
  std::string peer;         // the numeric HOST:PORT its address names, or ""
  std::string address;      // as its command line names it, escaped
  bool lookedInto = false;  // its descriptors were read
  std::vector<unsigned long long> sockets;
};

// The process that holds the master of /dev/pts/ptyIndex and names the
// entry (or is a socat); for a missing entry, one whose command line names
// it as its link.
bool FindRemoteClient(const std::string& entry, int ptyIndex, RemoteClient* client) {
  struct stat entryStat {};
  const bool present = lstat(entry.c_str(), &entryStat) == 0;
  for (int pid : ProcessIds()) {
    if (pid == getpid()) continue;
    const std::vector<std::string> args = CommandLineOf(pid);
    const bool names = IsEntry(LinkNamed(args), entry, present ? &entryStat : nullptr);
    std::vector<Descriptor> descriptors;
    const bool readable = DescriptorsOf(pid, &descriptors);
    bool master = false;
    std::vector<unsigned long long> sockets;
    for (const Descriptor& d : descriptors) {
      if (ptyIndex >= 0 && (d.target == "/dev/ptmx" || d.target == "/dev/pts/ptmx") &&
          PtyIndexOf(pid, d.fd) == ptyIndex)
        master = true;
      if (d.target.rfind("socket:[", 0) == 0) sockets.push_back(std::strtoull(d.target.c_str() + 8, nullptr, 10));
    }
    // A client names the link it makes; one seen holding the entry's
    // pseudo-terminal under another link is a socat (its name is only a name:
    // the line shows what it is and holds).
    const bool isClient = ptyIndex < 0 || !readable ? names : master && (names || ProgramOf(pid) == "socat");
    if (!isClient) continue;
    client->pid = pid;
    client->program = ProgramOf(pid);
    client->address = AddressNamed(args);
    client->peer = NumericPeer(client->address);
    client->lookedInto = readable;
    client->sockets = std::move(sockets);
    return true;
  }
  return false;
}

std::string Plural(unsigned long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int CheckRemoteClient(const std::string& port, const std::string& entry, int ptyIndex, DoctorReport* report) {
  RemoteClient client;
  if (!FindRemoteClient(entry, ptyIndex, &client)) return 0;
  const std::string unit = "sdsc-remote@" + port;
  std::string who = "remote client: pid " + std::to_string(client.pid) + " (" + client.program + ")";
  if (!client.address.empty()) who += " for " + client.address;
  const std::string serverFix =
      "check that the phone's machine is up, that its ser2net runs (systemctl status ser2net there) and the network "
      "between; here: systemctl status " +
      unit + " (journalctl -u " + unit + ")";
  if (!client.lookedInto) {
    report->Pass(port, "remote",
                 who +
                     "; whether its connection is up is not known: this user may not look into its descriptors "
                     "(sudo sdsc doctor " +
                     port + " shows it)");
    return client.pid;
  }
  // Its TCP connections to the address it names (a listening socket is
  // none; a socket it inherited leads elsewhere).
  std::vector<TcpSocket> mine;
  for (const TcpSocket& s : TcpSockets())
    if (s.state != kListen && (client.peer.empty() || s.peer == client.peer) &&
        std::find(client.sockets.begin(), client.sockets.end(), s.inode) != client.sockets.end())
      mine.push_back(s);
  const auto established =
      std::find_if(mine.begin(), mine.end(), [](const TcpSocket& s) { return s.state == kEstablished; });
  if (established != mine.end()) {
    const TcpSocket& s = *established;
    const std::string connection = who + "; its TCP connection to " + s.peer + " (from " + s.local + ") is established";
    if (s.sendQueue > 0 && (s.retransmits > 0 || s.probes > 0)) {
      report->Fail(
          port, "remote",
          connection + ", but " + Plural(s.sendQueue, "byte", "bytes") + " wait for their acknowledgement after " +
              Plural(s.retransmits, "retransmission", "retransmissions") +
              ": the link to the phone's machine is cut or stalls",
          "check the network between this machine and " + s.peer +
              "; the client gives such a connection up within seconds and connects again by itself (" + unit + ")");
    } else if (s.probes > 0) {
      report->Fail(port, "remote",
                   connection + ", but " + Plural(s.probes, "keepalive probe is", "keepalive probes are") +
                       " unanswered: the link to the phone's machine is cut",
                   "check the network between this machine and " + s.peer +
                       "; the client gives such a connection up within seconds and connects again by itself (" + unit +
                       ")");
    } else {
      report->Pass(port, "remote", connection);
    }
    return client.pid;
  }
  if (!mine.empty()) {
    const TcpSocket& s = mine.front();
    report->Fail(port, "remote",
                 who +
                     (s.state == kSynSent ? "; it is connecting to " + s.peer + " (TCP SYN-SENT): nothing answers there"
                                          : "; its TCP connection to " + s.peer + " is " + StateName(s.state) +
                                                ": the connection is ending") +
                     (ptyIndex < 0 ? ", and the port is there only while it is connected" : ""),
                 serverFix);
    return client.pid;
  }
  report->Fail(
      port, "remote",
      who + "; it has no TCP connection" + (ptyIndex < 0 ? ", and the port is there only while it is connected" : ""),
      serverFix);
  return client.pid;
}

void CheckUsbipAttached(const std::string& port, const std::string& tty, dev_t rdev, DoctorReport* report) {
  const std::string sys = "/sys/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  char resolved[PATH_MAX] = {};
  if (realpath(sys.c_str(), resolved) == nullptr) return;
  const std::string path = resolved;
  if (path.find("/vhci_hcd") == std::string::npos) return;
  report->Pass(
      port, "remote",
      tty + " is attached over USB/IP (a device of vhci_hcd: " + TerminalText(path) + "); usbip port shows its server");
}

}  // namespace sdsc::tool
