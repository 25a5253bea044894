#ifndef VELLORAN_ECHO_ECHO_STATUS_H
#define VELLORAN_ECHO_ECHO_STATUS_H

// The result of an echo operation. The driver only tests it for StatusOk; the reason for a
// failure travels as the socket layer's last-error code. 2, 4, 6 and 7 are not used.
enum EchoStatus : int {
  StatusOk = 0,
  StatusSocketError = 1,  // a socket call failed with an error other than a time-out
  StatusNoMemory = 3,     // the operation's buffer could not be allocated
  StatusTimedOut = 5,     // a socket call timed out, or the reply deadline passed
  StatusNotEchoReply = 8  // the message that matched the probe is not an echo reply
};

#endif  // VELLORAN_ECHO_ECHO_STATUS_H
