/* The software version text of every program and library of the system: written into each
 * JSON log line and sent after the device identifier in the VERSION message. */
#ifndef KELVANE_UTILS_VERSION_H
#define KELVANE_UTILS_VERSION_H

#define KELVANE_SOFTWARE_VERSION "v1.0.7-u2"

#endif
