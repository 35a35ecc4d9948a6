/* The device identifier, kept in ".saved_uuid" in the working directory. */
#ifndef KELVANE_SSDP_UUID_H
#define KELVANE_SSDP_UUID_H

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the caller's identifier buffer. */
#define KELVANE_UUID_BUFFER_SIZE 100
/* Length of a generated identifier (8-4-4-4-12 upper-case hexadecimal). */
#define KELVANE_UUID_LENGTH 36
#define KELVANE_UUID_FILE ".saved_uuid"

/* 0 loaded into uuid (100 bytes) with its length in *len; 1 no usable identifier in the file,
   or the path holds no regular file (a pipe or a device there is not waited on). */
int kelvane_load_uuid(char *uuid, int *len);
/* A new random identifier in uuid (100 bytes), *len = 36. */
void kelvane_generate_uuid(char *uuid, int *len);
/* 0 saved, 1 the file could not be written. Also removes the scratch files that writers killed
   before their rename left behind. */
int kelvane_save_uuid(const char *uuid);
/* The identifier in the file, or a new one saved there when the file has none usable: 0 loaded,
   1 made and saved, 2 made but the file could not be written. One made and not saved stays this
   process's identity: every later call answers it (0), whatever the file then holds, so that
   all parts of one process use one identity. Processes that share the working folder find or
   make it one at a time, so that those started at once use the one the file then holds. uuid
   and len as above. Thread-safe. */
int kelvane_load_or_create_uuid(char *uuid, int *len);

#ifdef __cplusplus
}
#endif

#endif
