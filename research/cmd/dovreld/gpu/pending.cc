// What the GPU feature has not built yet: its routes answer 501 not_implemented (their lines say
// pending) and its loops end at once. Each stub is replaced here by the feature's own code.
#include "research/cmd/dovreld/gpu/gpu.h"

namespace dovrel::dovreld::gpu {

namespace {

template <typename T>
base::Result<T> notBuilt() {
  return base::Fail(errNotImplemented());
}

}  // namespace

waitFunc gpuService::startLoops(const base::Context&) { return core::ended(); }
base::Result<instancesAnswer> gpuService::handleInstances(const base::Context&, const caller&, const instancesQuery&) {
  return notBuilt<instancesAnswer>();
}
base::Result<machineAnswer> gpuService::handleRelease(const base::Context&, const caller&, const machineIn&) {
  return notBuilt<machineAnswer>();
}
base::Result<machineAnswer> gpuService::handlePowerOff(const base::Context&, const caller&, const machineIn&) {
  return notBuilt<machineAnswer>();
}
base::Result<leasesAnswer> gpuService::handleLeases(const base::Context&, const caller&, const noInput&) {
  return notBuilt<leasesAnswer>();
}
base::Result<dovrelapi::GpuMine> gpuService::handleMine(const base::Context&, const caller&, const mineQuery&) {
  return notBuilt<dovrelapi::GpuMine>();
}
base::Result<reportAnswer> gpuService::handleReport(const base::Context&, const caller&, const reportIn&) {
  return notBuilt<reportAnswer>();
}
base::Result<imagesAnswer> gpuService::handleImages(const base::Context&, const caller&, const imagesQuery&) {
  return notBuilt<imagesAnswer>();
}
base::Result<imageAnswer> gpuService::handleForgetImage(const base::Context&, const caller&, const forgetIn&) {
  return notBuilt<imageAnswer>();
}

}  // namespace dovrel::dovreld::gpu
