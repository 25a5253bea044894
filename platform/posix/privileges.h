// The Linux layer's own use of the one capability the program needs.
#ifndef VELLORAN_PLATFORM_POSIX_PRIVILEGES_H
#define VELLORAN_PLATFORM_POSIX_PRIVILEGES_H

namespace platform::posix {

// Makes CAP_NET_RAW effective, if it is permitted, for the call that opens a raw socket. The
// program is installed with the capability permitted only: a file whose effective bit is set
// cannot even be started where the capability is missing from the bounding set, while one
// without it starts, fails to open the socket, and reports that as it reports any refusal.
// Where the capability is not permitted this does nothing, and opening the socket fails.
void RaiseRawSocketCapability();

}  // namespace platform::posix

#endif  // VELLORAN_PLATFORM_POSIX_PRIVILEGES_H
