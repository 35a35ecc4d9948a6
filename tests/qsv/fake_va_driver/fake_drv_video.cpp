// A VA driver for the tests, loaded by the real libva: it offers H.264 decoding only, so a
// hardware encoder on it has no H.264 encoder to use (with KELVANE_FAKE_VA_ENCODE=1 it offers
// the encoder too). It answers nothing else.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <va/va_backend.h>

namespace {

VAStatus internal_unimplemented() {
    return VA_STATUS_ERROR_UNIMPLEMENTED;
}

VAStatus internal_terminate(VADriverContextP) {
    return VA_STATUS_SUCCESS;
}

VAStatus internal_profiles(VADriverContextP, VAProfile *list, int *n) {
    list[0] = VAProfileH264High;
    list[1] = VAProfileMPEG2Main;
    *n = 2;
    return VA_STATUS_SUCCESS;
}

VAStatus internal_entrypoints(VADriverContextP, VAProfile profile, VAEntrypoint *list, int *n) {
    *n = 0;
    list[(*n)++] = VAEntrypointVLD;
    const char *encode = getenv("KELVANE_FAKE_VA_ENCODE");
    if (profile == VAProfileH264High && encode && strcmp(encode, "1") == 0)
        list[(*n)++] = VAEntrypointEncSlice;
    return VA_STATUS_SUCCESS;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) VAStatus __vaDriverInit_1_17(
    VADriverContextP ctx) {
    // Every hook answers "unimplemented" unless set below; libva requires them all present.
    void (*stub)() = reinterpret_cast<void (*)()>(internal_unimplemented);
    auto *slots = reinterpret_cast<unsigned char *>(ctx->vtable);
    const size_t hooks = offsetof(VADriverVTable, reserved) / sizeof stub;
    for (size_t i = 0; i < hooks; ++i)
        memcpy(slots + i * sizeof stub, &stub, sizeof stub);
    ctx->vtable->vaTerminate = internal_terminate;
    ctx->vtable->vaQueryConfigProfiles = internal_profiles;
    ctx->vtable->vaQueryConfigEntrypoints = internal_entrypoints;
    ctx->version_major = VA_MAJOR_VERSION;
    ctx->version_minor = VA_MINOR_VERSION;
    ctx->max_profiles = 2;
    ctx->max_entrypoints = 2;
    ctx->max_attributes = 1;
    ctx->max_image_formats = 1;
    ctx->max_subpic_formats = 1;
    ctx->max_display_attributes = 1;
    ctx->str_vendor = "kelvane test driver without an H.264 encoder";
    return VA_STATUS_SUCCESS;
}
