// The system log: one file per day under LogsDir, one line per event.
// Any layer from the sockets up may log; the peer is named by its socket.
#ifndef KROV_SOCKET_LOG_H
#define KROV_SOCKET_LOG_H

// Append one line to today's log file; s names the peer or is -1.
void log(int s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The name of today's log file, in a static buffer.
const char *logfile_name(void);

#endif
