// What the other parts of the layer need to know about its start-up state.
#ifndef VELLORAN_PLATFORM_POSIX_SOCKET_LAYER_H
#define VELLORAN_PLATFORM_POSIX_SOCKET_LAYER_H

namespace platform::posix {

// True between a successful WSAStartup and the WSACleanup that balances the last of them.
bool SocketLayerStarted();

}  // namespace platform::posix

#endif  // VELLORAN_PLATFORM_POSIX_SOCKET_LAYER_H
