// What the other parts of the layer need to know about its start-up state.
#ifndef VELLORAN_PLATFORM_POSIX_SOCKET_LAYER_H
#define VELLORAN_PLATFORM_POSIX_SOCKET_LAYER_H

#include <cstddef>

namespace platform::posix {

// How many sockets the layer keeps open at once: the program opens one. The table is of fixed
// size, in the program's image rather than on the heap; a socket beyond it is refused as
// Windows refuses one when it has none left to give (WSAEMFILE).
inline constexpr std::size_t MaxOpenSockets = 64;

// True between a successful WSAStartup and the WSACleanup that balances the last of them.
bool SocketLayerStarted();

}  // namespace platform::posix

#endif  // VELLORAN_PLATFORM_POSIX_SOCKET_LAYER_H
