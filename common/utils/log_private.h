#ifndef KELVANE_UTILS_LOG_PRIVATE_H
#define KELVANE_UTILS_LOG_PRIVATE_H

// Between the logging back end and the uploader; not part of the library's interface.

// Makes log file `index` (0 or 1) the current one, creating it when missing. Answers 0 when
// switched; otherwise 1 and logging goes on in the old file.
__attribute__((visibility("hidden"))) int klog_switch_file(int index);
// Removes log file `index` unless logging has gone back to it meanwhile (the back end moves to
// the other file when one is full). Answers 0 when removed.
__attribute__((visibility("hidden"))) int klog_remove_file(int index);

#endif
