// The IPv4 TCP sockets of the caller's network namespace, as the kernel lists them in
// /proc/net/tcp (Linux build only): what listens on a port, and what holds one, seen without a
// connection of the caller's own. A connection attempt is no way to learn whether the service
// listens yet: while nothing listens on a port of the ephemeral range (the service's are), the
// kernel may give the attempt that very port as its source port and connect the socket to itself,
// and the service's port check then finds the port in use and takes the next one.
#pragma once
#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// The kernel's numbers for the states the service's port check counts.
constexpr int kTcpEstablished = 0x01;
constexpr int kTcpListen = 0x0A;

struct TcpSocket {
    std::string local;   // "127.0.0.1:56462"
    std::string remote;  // "0.0.0.0:0" for a listening socket
    int state = 0;
};

// "0100007F:DC8E" (the address word as the kernel prints it, the port in hexadecimal) ->
// "127.0.0.1:56462".
inline std::string tcpEnd(const std::string& hex) {
    size_t colon = hex.find(':');
    if (colon == std::string::npos) return "";
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(std::strtoul(hex.substr(0, colon).c_str(), nullptr, 16));
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text) + ":" + std::to_string(std::strtoul(hex.substr(colon + 1).c_str(), nullptr, 16));
}

inline std::vector<TcpSocket> tcpSockets() {
    std::vector<TcpSocket> out;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        out.push_back(
            {tcpEnd(local), tcpEnd(remote), static_cast<int>(std::strtol(state.c_str(), nullptr, 16))});
    }
    return out;
}

// Something listens on 127.0.0.1 at that port.
inline bool loopbackListens(int port) {
    const std::string end = "127.0.0.1:" + std::to_string(port);
    for (const TcpSocket& s : tcpSockets())
        if (s.state == kTcpListen && s.local == end) return true;
    return false;
}

}  // namespace test_support
