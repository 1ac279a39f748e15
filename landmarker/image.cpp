#include "landmarker/image.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace mediapipe {
namespace {

int ChannelsOf(ImageFormat::Format format) {
  switch (format) {
    case ImageFormat::SRGB:
      return 3;
    case ImageFormat::SRGBA:
      return 4;
    case ImageFormat::GRAY8:
      return 1;
    default:
      return 0;
  }
}

bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

void ImageFrame::AlignedFree::operator()(uint8_t* p) const { std::free(p); }

ImageFrame::ImageFrame() = default;

ImageFrame::ImageFrame(ImageFormat::Format format, int width, int height,
                       uint32_t alignment_boundary)
    : format_(format) {
  const int channels = ChannelsOf(format);
  if (channels == 0 || width <= 0 || height <= 0) return;
  // Row starts can only share the buffer's alignment when the boundary is a
  // power of two at least as large as a pointer (what aligned_alloc accepts).
  uint32_t alignment = IsPowerOfTwo(alignment_boundary) ? alignment_boundary : 1;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  const size_t row_bytes = static_cast<size_t>(width) * channels;
  const size_t step = (row_bytes + alignment - 1) / alignment * alignment;
  const size_t total = step * static_cast<size_t>(height);
  auto* data = static_cast<uint8_t*>(std::aligned_alloc(alignment, total));
  if (data == nullptr) throw std::bad_alloc();
  pixel_data_.reset(data);
  width_ = width;
  height_ = height;
  width_step_ = static_cast<int>(step);
}

int ImageFrame::NumberOfChannels() const { return ChannelsOf(format_); }

Image::Image(std::shared_ptr<ImageFrame> image_frame) : image_frame_(std::move(image_frame)) {}

int Image::width() const { return image_frame_ ? image_frame_->Width() : 0; }
int Image::height() const { return image_frame_ ? image_frame_->Height() : 0; }
int Image::channels() const { return image_frame_ ? image_frame_->NumberOfChannels() : 0; }
ImageFormat::Format Image::image_format() const {
  return image_frame_ ? image_frame_->Format() : ImageFormat::UNKNOWN;
}

namespace formats {

cv::Mat MatView(const ImageFrame* image) {
  if (image == nullptr || image->IsEmpty()) return cv::Mat();
  // cv::Mat has no read-only header; the frame's owner decides whether to write.
  return cv::Mat(image->Height(), image->Width(), CV_8UC(image->NumberOfChannels()),
                 const_cast<uint8_t*>(image->PixelData()),
                 static_cast<size_t>(image->WidthStep()));
}

}  // namespace formats
}  // namespace mediapipe
