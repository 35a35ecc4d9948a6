// The desktop-duplication capture engine: finds the outputs, duplicates them, computes the capture
// area and copies the newest desktop image with the pointer into a 32-bit B, G, R, A frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kvx.h"
#include "utils/log.h"

using HRESULT = kvx::Result;

enum OutputSelection : int32_t {
    SELECT_NONE = 0,
    SELECT_PRIMARY = 1,
    SELECT_SECONDARY = 2,
    SELECT_ALL = 3,
};

struct CursorShape {
    std::vector<uint8_t> shape_buffer;
    uint32_t buffer_size = 0;
    kvx::PointerShapeInfo shape_info{};
    kvx::FrameInfo frame_info{};
};

class CapturedOutput {
  public:
    CapturedOutput(std::shared_ptr<kvx::Adapter> adapter, std::shared_ptr<kvx::Device> device,
                   std::shared_ptr<kvx::DeviceContext> context, std::shared_ptr<kvx::Output> output,
                   std::shared_ptr<kvx::Duplication> duplication);
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput &) = default;
    CapturedOutput &operator=(const CapturedOutput &) = default;

    HRESULT AcquireFrame(std::shared_ptr<kvx::Texture> *surface_out,
                         std::unique_ptr<CursorShape> *shape);
    HRESULT ReleaseFrame();
    // The next AcquireFrame grabs straight into pixels when the output's image is exactly that
    // size; the surface then shows them.
    void GrabInto(uint32_t *pixels, int pitch);
    HRESULT GetOutputDesc(kvx::OutputDesc *desc);
    bool IsPrimaryOutput();

  private:
    std::shared_ptr<kvx::Adapter> adapter;
    std::shared_ptr<kvx::Device> device;
    std::shared_ptr<kvx::DeviceContext> context;
    std::shared_ptr<kvx::Output> output;
    std::shared_ptr<kvx::Duplication> duplication;
};

class DXGIManager {
  public:
    DXGIManager();
    ~DXGIManager();
    DXGIManager(const DXGIManager &) = delete;
    DXGIManager &operator=(const DXGIManager &) = delete;

    HRESULT Initialize();
    void Reset();
    HRESULT SetSelection(OutputSelection sel);
    std::vector<CapturedOutput> SelectOutputs();
    HRESULT GetCaptureRect(kvx::Rect *out);
    // Where this call writes nothing into frame, frame shows previous (the frame captured
    // before, of the same size) afterwards; null when frame already holds it.
    HRESULT CaptureFrame(uint32_t *frame, const kvx::Rect *area,
                         const uint32_t *previous = nullptr);
    void CompositeCursor(uint32_t *frame, const kvx::Rect &area, const kvx::Rect &frame_rect);
    void SetLogger(Logger_t *l) { logger = l; }
    // While set, Initialize logs nothing (its failures repeat on every retry).
    void SetQuiet(bool q) { quiet = q; }

  private:
    // The area, and the selection it was made from.
    HRESULT GetCaptureRect(kvx::Rect *out, std::vector<CapturedOutput> *selected);

    std::shared_ptr<kvx::Factory> factory;
    std::vector<CapturedOutput> outputs;
    bool initialised = false;
    OutputSelection selection = SELECT_NONE;
    kvx::Rect buffer_rect{0, 0, 0, 0};
    std::vector<uint32_t> buffer;
    Logger_t *logger = nullptr;
    bool quiet = false;
    uintptr_t gdiplus_token = 0;
    std::unique_ptr<CursorShape> cursor_shape;
};

// Copies one output's mapped surface into the frame, upright. The copy is bounded by the
// surface's real size and pitch as well as by the output's place in the frame. With
// alpha_padding the source's fourth bytes are padding and the frame gets opaque alpha there.
void dxgi_copy_rotated(uint32_t *dst, int dst_stride, int dst_rows, const kvx::Rect &place,
                       int rotation, const uint8_t *src, int src_pitch, int src_width,
                       int src_height, bool alpha_padding = false);
