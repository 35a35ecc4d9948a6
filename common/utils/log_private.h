#ifndef KELVANE_UTILS_LOG_PRIVATE_H
#define KELVANE_UTILS_LOG_PRIVATE_H

// Between the logging back end and the uploader; not part of the library's interface.

// Makes log file `index` (0 or 1) the current one, creating it when missing. Answers 0 when
// switched; otherwise 1 and logging goes on in the old file.
__attribute__((visibility("hidden"))) int klog_switch_file(int index);

#endif
