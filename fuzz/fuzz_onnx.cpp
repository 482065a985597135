// Any byte string given to the ONNX model reader gives a model or an error text,
// never a crash, and every tensor it accepts holds exactly its shape's elements.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nn/onnx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto model = zib::nn::parse_model(bytes);
  if (!model) {
    if (model.error().text.empty()) std::abort();
    return 0;
  }
  for (const auto& init : model->graph.initializers)
    if (init.value.size() != zib::nn::element_count(init.value.shape())) std::abort();
  (void)zib::nn::parse_tensor(bytes);
  return 0;
}
