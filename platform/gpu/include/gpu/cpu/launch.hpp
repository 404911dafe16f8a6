// Kernel launches on our CPU runtime: binds a kernel to copies of its arguments and hands
// it to the runtime, which runs it on the stream as the GPU would.
#pragma once

#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "gpu/cpu/device.hpp"
#include "gpu/cpu/types.hpp"
#include "gpu_cpu_export.h"

namespace gpucpu {

// Execution traits of a kernel (GPU_BARRIERS, GPU_BLOCKS_IN_ORDER, GPU_PHASES), set with
// GPU_KERNEL_TRAITS.
template <auto Kernel>
inline constexpr unsigned kernelTraits = 0;

// A kernel with its arguments, as the runtime runs it.
class KernelBody {
public:
  virtual ~KernelBody() = default;
  // Runs the current thread (threadIdx and blockIdx are set).
  virtual void runThread() const = 0;
  // Runs every thread of the current block one after the other (no barrier may be reached).
  virtual void runBlock(dim3 block) const = 0;
};

struct LaunchConfig {
  const char* name;
  unsigned traits;
  dim3 grid;
  dim3 block;
  size_t sharedBytes;
  cudaStream_t stream;
};

namespace detail {
GPU_CPU_EXPORT cudaError_t checkLaunch(const LaunchConfig& config);
GPU_CPU_EXPORT cudaError_t submitLaunch(const LaunchConfig& config, std::unique_ptr<KernelBody> body);

template <class F>
struct KernelParams;
template <class... P>
struct KernelParams<void (*)(P...)> {
  using Tuple = std::tuple<std::decay_t<P>...>;
};

template <auto Kernel>
class BoundKernel final : public KernelBody {
public:
  using Tuple = typename KernelParams<decltype(Kernel)>::Tuple;
  template <class... A>
  explicit BoundKernel(A&&... args) : args_(std::forward<A>(args)...) {}
  void runThread() const override { std::apply(Kernel, args_); }
  void runBlock(dim3 block) const override {
    for (unsigned z = 0; z < block.z; ++z)
      for (unsigned y = 0; y < block.y; ++y)
        for (unsigned x = 0; x < block.x; ++x) {
          threadIdx = uint3{x, y, z};
          std::apply(Kernel, args_);
        }
  }

private:
  Tuple args_;
};
} // namespace detail

// What GPU_LAUNCH expands to: Launch<&kernel>(name, grid, block, shared, stream)(args...).
template <auto Kernel>
class Launch {
public:
  Launch(const char* name, dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream)
      : config_{name, kernelTraits<Kernel>, grid, block, sharedBytes, stream} {}

  template <class... A>
  cudaError_t operator()(A&&... args) const {
    static_assert(sizeof...(A) == std::tuple_size_v<typename detail::BoundKernel<Kernel>::Tuple>,
                  "a kernel launch passes every kernel parameter");
    const cudaError_t status = detail::checkLaunch(config_);
    if (status != cudaSuccess) return status;
    try {
      return detail::submitLaunch(config_,
                                  std::make_unique<detail::BoundKernel<Kernel>>(std::forward<A>(args)...));
    } catch (const std::bad_alloc&) {
      return cudaErrorMemoryAllocation;
    }
  }

private:
  LaunchConfig config_;
};

} // namespace gpucpu
