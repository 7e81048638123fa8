#include "cuda_runtime.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/detail/CUDAHooksInterface.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>

#include <chrono>
#include <torch/csrc/distributed/c10d/reducer_timer.hpp>

#include "cuda_memory.h"
#include "export.h"

namespace emulator {
namespace {

using c10::Device;
using c10::DeviceIndex;
using c10::Stream;

class DeviceGenerator final : public c10::GeneratorImpl {
 public:
  DeviceGenerator(Device device, at::Generator host)
      : GeneratorImpl(device, c10::DispatchKeySet(c10::DispatchKey::CUDA)),
        host_(std::move(host)) {}

  static c10::DeviceType device_type() { return c10::kCUDA; }
  const at::Generator& host() const { return host_; }

  void set_current_seed(std::uint64_t seed) override { host_.set_current_seed(seed); }
  std::uint64_t current_seed() const override { return host_.current_seed(); }
  std::uint64_t seed() override { return host_.seed(); }
  void set_offset(std::uint64_t offset) override { host_.set_offset(offset); }
  std::uint64_t get_offset() const override { return host_.get_offset(); }

  void set_state(const c10::TensorImpl& state) override {
    host_.unsafeGetGeneratorImpl()->set_state(state);
  }
  c10::intrusive_ptr<c10::TensorImpl> get_state() const override {
    return host_.unsafeGetGeneratorImpl()->get_state();
  }

  // As on a GPU, the state is shared, not copied: compiled graphs draw from states of their own.
  void graphsafe_set_state(const c10::intrusive_ptr<c10::GeneratorImpl>& state) override {
    const auto* other = dynamic_cast<const DeviceGenerator*>(state.get());
    TORCH_CHECK(other != nullptr, "expected the state of a CUDA generator");
    host_ = other->host_;
  }
  c10::intrusive_ptr<c10::GeneratorImpl> graphsafe_get_state() const override {
    return c10::make_intrusive<DeviceGenerator>(device(), host_);
  }

 private:
  DeviceGenerator* clone_impl() const override {
    return new DeviceGenerator(device(), host_.clone());
  }

  at::Generator host_;
};

// Filled when torch.cuda initialises. Never destroyed, since threads may draw during exit.
at::Generator& default_generator(DeviceIndex device) {
  static auto* generators = new std::array<at::Generator, kMaxDevices>;
  return generators->at(device);
}

// Kernels run at once, so there is nothing to wait for and one stream per device is enough.
class Guard final : public c10::impl::DeviceGuardImplInterface {
  using Clock = std::chrono::steady_clock;

 public:
  c10::DeviceType type() const override { return c10::kCUDA; }

  // Autograd asks once per process and then selects each of them, but a test process goes from
  // machine to machine. So an index is checked where it is used, not here.
  DeviceIndex deviceCount() const noexcept override { return kMaxDevices; }

  Device getDevice() const override { return resolve(std::nullopt); }
  void setDevice(Device device) const override { uncheckedSetDevice(device); }
  void uncheckedSetDevice(Device device) const noexcept override {
    current_device() = resolve(device).index();
  }
  Device exchangeDevice(Device device) const override {
    Device previous = getDevice();
    setDevice(device);
    return previous;
  }
  void synchronizeDevice(DeviceIndex device) const override {
    context(resolve(Device(c10::kCUDA, device)).index()).use();
  }

  // Naming the default stream needs no context. Making a stream, waiting for one, asking it and
  // recording an event on it do, as on a GPU.
  Stream getStream(Device device) const override {
    return Stream(Stream::DEFAULT, resolve(device));
  }
  Stream getDefaultStream(Device device) const override { return getStream(device); }
  Stream getNewStream(Device device, int) const override { return used(device); }
  Stream getStreamFromGlobalPool(Device device, bool) const override { return used(device); }
  Stream exchangeStream(Stream stream) const override { return stream; }
  void synchronizeStream(const Stream& stream) const override { used(stream.device()); }
  bool queryStream(const Stream& stream) const override {
    Context& gpu = context(stream.device_index());
    gpu.use();
    return !gpu.is_busy();
  }

  // An event is the time at which it was recorded.
  void record(void** event, const Stream& stream, DeviceIndex, c10::EventFlag) const override {
    used(stream.device());
    if (*event == nullptr) *event = new Clock::time_point;
    *time_of(*event) = Clock::now();
  }
  void destroyEvent(void* event, DeviceIndex) const noexcept override { delete time_of(event); }
  double elapsedTime(void* start, void* end, DeviceIndex) const override {
    return std::chrono::duration<double, std::milli>(*time_of(end) - *time_of(start)).count();
  }
  void block(void*, const Stream&) const override {}
  bool queryEvent(void*) const override { return true; }
  void synchronizeEvent(void*) const override {}

 private:
  static Clock::time_point* time_of(void* event) { return static_cast<Clock::time_point*>(event); }

  // The default stream of the device, once the process has a context there.
  Stream used(Device device) const {
    Stream stream = getStream(device);
    context(stream.device_index()).use();
    return stream;
  }
};

class Hooks final : public at::CUDAHooksInterface {
 public:
  void init() const override {}
  bool isBuilt() const override { return true; }
  bool isAvailable() const override { return hasCUDA(); }
  bool hasCUDA() const override { return device_count() > 0; }
  bool hasPrimaryContext(DeviceIndex device) const override {
    return default_generator(device).defined();
  }

  DeviceIndex deviceCount() const override { return device_count(); }
  int getNumGPUs() const override { return device_count(); }
  DeviceIndex current_device() const override { return emulator::current_device(); }
  DeviceIndex getCurrentDevice() const override { return emulator::current_device(); }
  void deviceSynchronize(DeviceIndex device) const override {
    context(resolve(Device(c10::kCUDA, device)).index()).use();
  }

  c10::Allocator* getCUDADeviceAllocator() const override { return device_allocator(); }
  c10::Allocator* getPinnedMemoryAllocator() const override { return pinned_allocator(); }
  bool isPinnedPtr(const void* data) const override { return is_pinned(data); }

  const at::Generator& getDefaultGenerator(DeviceIndex index) const override {
    const at::Generator& generator = default_generator(resolve(Device(c10::kCUDA, index)).index());
    TORCH_CHECK(generator.defined(), "torch.cuda is not initialised");
    return generator;
  }
  at::Generator getNewGenerator(DeviceIndex index) const override {
    return at::make_generator<DeviceGenerator>(Device(c10::kCUDA, index),
                                               at::detail::createCPUGenerator());
  }
};

[[gnu::constructor]] void install() {
  c10::impl::registerDeviceGuard(c10::kCUDA, new Guard);
  at::CUDAHooksRegistry()->Register("CUDAHooks",
                                    [](at::CUDAHooksArgs) { return std::make_unique<Hooks>(); });
  // DistributedDataParallel insists on timing its steps.
  c10d::TimerRegistry()->Register(c10::kCUDA, [](Device) {
    return c10d::TimerRegistry()->Create(c10::kCPU, Device(c10::kCPU));
  });
}

}  // namespace

at::Generator host_generator(const std::optional<at::Generator>& generator, Device device) {
  const at::Generator& fallback = at::detail::getCUDAHooks().getDefaultGenerator(device.index());
  return at::get_generator_or_default<DeviceGenerator>(generator, fallback)->host();
}

// A CPU build cannot hand a default generator to Python, so Python makes it and hands it down.
EMULATOR_EXPORT void cuda_set_default_generator(c10::GeneratorImpl* generator) {
  default_generator(generator->device().index()) =
      at::Generator(c10::intrusive_ptr<c10::GeneratorImpl>::reclaim_copy(generator));
}

}  // namespace emulator
