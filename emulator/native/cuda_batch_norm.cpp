/*
 * Computes batch norm over several ranks out of ordinary tensor operations, as separate steps
 * between which the ranks exchange their results. stats() reduces one rank's input to a mean and
 * an inverse standard deviation per channel, the gather functions merge those of the ranks and
 * update the running statistics, and elemt() normalizes with the merged values. On the way back,
 * backward_reduce() yields sums per channel which, added up over the ranks, feed backward_elemt().
 * The steps share no state, and each does its arithmetic in the accumulate type, so half-precision
 * inputs are worked on in float.
 */
#include "cuda_batch_norm.h"

#include <ATen/AccumulateType.h>
#include <ATen/Functions.h>

namespace emulator {
namespace {

using at::Tensor;
using c10::ScalarType;
using std::optional;

// What a GPU computes in for inputs of this type: float for half precision.
ScalarType accumulate_type(ScalarType type) { return at::toAccumulateType(type, /*is_cuda=*/true); }

// An optional may hold an undefined tensor, which counts as absent just as an empty optional does.
bool given(const optional<Tensor>& tensor) { return tensor.has_value() && tensor->defined(); }

// Every dimension but the channels'.
std::vector<std::int64_t> reduced_dimensions(const Tensor& input) {
  TORCH_CHECK(input.dim() >= 2, "batch norm expects an input of 2 or more dimensions, got ",
              input.dim());
  // Dimension 1 holds the channels, so the loop starts at 2: a 4-dimensional input gives {0, 2,
  // 3}, a 2-dimensional one {0}.
  std::vector<std::int64_t> dimensions{0};
  for (std::int64_t dimension = 2; dimension < input.dim(); ++dimension) {
    dimensions.push_back(dimension);
  }
  return dimensions;
}

// A vector of one value per channel, shaped to broadcast over the input.
Tensor per_channel(const Tensor& values, const Tensor& input, ScalarType type) {
  std::vector<std::int64_t> shape(input.dim(), 1);
  // With 3 channels and a 4-dimensional input the shape is 1x3x1x1. The view fails unless `values`
  // has exactly one element per channel.
  shape[1] = input.size(1);
  return values.to(type).view(shape);
}

std::tuple<Tensor, Tensor> stats(const Tensor& input, double eps) {
  // Correction 0 divides by the number of values, not by one less: a channel holding 1 and 3 has
  // mean 2 and variance 1.
  auto [variance, mean] = at::var_mean(input.to(accumulate_type(input.scalar_type())),
                                       reduced_dimensions(input), /*correction=*/0);
  Tensor invstd = variance.add(eps).rsqrt_();
  // Without eps, a constant channel has variance 0 and an infinite inverse. Zero takes its place,
  // so that the channel normalizes to 0 rather than NaN.
  if (eps == 0) invstd.masked_fill_(variance.eq(0), 0);
  return {mean, invstd};
}

// Combines the statistics of each rank in turn, by Welford's method, as the GPU's kernel does.
std::tuple<Tensor, Tensor> gather_stats_with_counts(const Tensor& input, const Tensor& mean,
                                                    const Tensor& invstd,
                                                    const optional<Tensor>& running_mean,
                                                    const optional<Tensor>& running_var,
                                                    double momentum, double eps,
                                                    const Tensor& counts) {
  ScalarType type = given(running_mean) ? running_mean->scalar_type() : input.scalar_type();
  ScalarType accumulate = accumulate_type(type);
  Tensor means = mean.to(accumulate);
  // Undoes stats(), which stored 1 / sqrt(variance + eps). This needs the same eps: with 0, an
  // invstd of 0.5 gives back the variance 4.
  Tensor variances = invstd.to(accumulate).reciprocal().square_().sub_(eps);
  // The counts pass through `type` first and so take on its rounding. They end as contiguous
  // doubles on the CPU because the loop reads them through a raw pointer.
  Tensor rank_counts = counts.to(type).to(c10::kCPU, c10::kDouble).contiguous();
  TORCH_CHECK(rank_counts.numel() == means.size(0), "expected ", means.size(0), " counts, got ",
              rank_counts.numel());

  Tensor average = at::zeros({means.size(1)}, means.options());
  Tensor sum_of_squares = at::zeros_like(average);
  double count = 0;
  for (std::int64_t rank = 0; rank < means.size(0); ++rank) {
    double rank_count = rank_counts.data_ptr<double>()[rank];
    double factor = 1 / (count + rank_count);
    Tensor rank_mean = means[rank];
    // Uses the average from before this rank, so it must come before the update below. Ranks
    // holding {1, 3} and {5, 7} have means 2 and 6 and variances 1: the second adds a spread of 16
    // * 2 * 2 / 4 = 16, the sum of squares becomes 2 + 2 + 16 = 20 and the average 4, as for the
    // four values together.
    Tensor spread = average.sub(rank_mean).square_().mul_(count * rank_count * factor);
    sum_of_squares.add_(variances[rank].mul(rank_count).add_(spread));
    average = average.mul(count * factor).add_(rank_mean.mul(rank_count * factor));
    count += rank_count;
  }

  if (given(running_mean)) {
    // Written into the caller's own tensor, and converted back to its type. Momentum is the weight
    // of the new value: at 0.1, a running mean of 1 and an average of 4 give 1.3.
    running_mean->copy_(running_mean->to(accumulate).mul(1 - momentum).add_(average.mul(momentum)));
  }
  if (given(running_var)) {
    // The running variance divides by one less than the count, while the result below divides by
    // the count itself: a sum of squares of 20 over 4 values gives 6.67 here and 5 there.
    Tensor unbiased = sum_of_squares.div(count - 1);
    running_var->copy_(running_var->to(accumulate).mul(1 - momentum).add_(unbiased.mul(momentum)));
  }
  Tensor global_invstd = sum_of_squares.div(count).add_(eps).rsqrt_();
  return {average.to(mean.scalar_type()), global_invstd.to(invstd.scalar_type())};
}

std::tuple<Tensor, Tensor> gather_stats(const Tensor& input, const Tensor& mean,
                                        const Tensor& invstd, const optional<Tensor>& running_mean,
                                        const optional<Tensor>& running_var, double momentum,
                                        double eps, std::int64_t count) {
  ScalarType type = given(running_mean) ? running_mean->scalar_type() : input.scalar_type();
  // Every rank gets the same count, in the type that gather_stats_with_counts() converts counts to
  // anyway.
  Tensor counts = at::full({mean.size(0)}, count, mean.options().dtype(type));
  return gather_stats_with_counts(input, mean, invstd, running_mean, running_var, momentum, eps,
                                  counts);
}

Tensor& elemt_out(const Tensor& input, const optional<Tensor>& weight, const optional<Tensor>& bias,
                  const Tensor& mean, const Tensor& invstd, double /*eps*/, Tensor& out) {
  ScalarType accumulate = accumulate_type(input.scalar_type());
  // The first subtraction must not be in place: to() returns the input itself when the type
  // already fits. Later steps work in place on the fresh result.
  Tensor output = input.to(accumulate)
                      .sub(per_channel(mean, input, accumulate))
                      .mul_(per_channel(invstd, input, accumulate));
  if (given(weight)) output.mul_(per_channel(*weight, input, accumulate));
  if (given(bias)) output.add_(per_channel(*bias, input, accumulate));
  // An `out` of the right size keeps its own strides. Since the result is complete before this
  // point, `out` may be the input itself.
  if (out.sizes() != input.sizes()) out.resize_(input.sizes(), input.suggest_memory_format());
  return out.copy_(output);
}

Tensor elemt(const Tensor& input, const optional<Tensor>& weight, const optional<Tensor>& bias,
             const Tensor& mean, const Tensor& invstd, double eps) {
  Tensor out = at::empty_like(input);
  return elemt_out(input, weight, bias, mean, invstd, eps, out);
}

// The sums over each channel of dy and of dy * (x - mean), and from them the gradients of the
// weight and the bias. Only those asked for are defined.
std::tuple<Tensor, Tensor, Tensor, Tensor> backward_reduce(
    const Tensor& grad_out, const Tensor& input, const Tensor& mean, const Tensor& invstd,
    const optional<Tensor>& weight, bool input_g, bool weight_g, bool bias_g) {
  ScalarType accumulate = accumulate_type(input.scalar_type());
  std::vector<std::int64_t> dimensions = reduced_dimensions(input);
  Tensor dy = grad_out.to(accumulate);
  Tensor sum_dy = dy.sum(dimensions);
  Tensor centred = input.to(accumulate).sub(per_channel(mean, input, accumulate));
  // For dy = {1, 2}, x = {1, 3} and a mean of 2, sum_dy is 3 and this is -1 + 2 = 1.
  Tensor sum_dy_xmu = dy.mul(centred).sum(dimensions);

  ScalarType parameter_type = given(weight) ? weight->scalar_type() : mean.scalar_type();
  Tensor grad_weight, grad_bias;
  if (weight_g) grad_weight = sum_dy_xmu.mul(invstd.to(accumulate)).to(parameter_type);
  if (bias_g) grad_bias = sum_dy.to(parameter_type);
  // The two sums serve only the input's gradient, so they stay undefined when nobody asks for it.
  if (!input_g) return {Tensor(), Tensor(), grad_weight, grad_bias};
  return {sum_dy.to(mean.scalar_type()), sum_dy_xmu.to(mean.scalar_type()), grad_weight, grad_bias};
}

// `count` holds each rank's number of values per channel, as int32, which the GPU's kernel reads.
Tensor backward_elemt(const Tensor& grad_out, const Tensor& input, const Tensor& mean,
                      const Tensor& invstd, const optional<Tensor>& weight, const Tensor& sum_dy,
                      const Tensor& sum_dy_xmu, const Tensor& count) {
  TORCH_CHECK(count.scalar_type() == c10::kInt, "expected scalar type Int for count, but found ",
              count.scalar_type());
  ScalarType accumulate = accumulate_type(input.scalar_type());
  // The total over all ranks, so `sum_dy` and `sum_dy_xmu` must be totals over all ranks as well.
  double norm = 1.0 / static_cast<double>(count.sum().item<std::int64_t>());

  auto channel = [&](const Tensor& values) { return per_channel(values, input, accumulate); };
  Tensor scale = channel(invstd);
  Tensor input_factor = scale.square().mul_(channel(sum_dy_xmu)).mul_(norm);
  Tensor output_factor = given(weight) ? scale.mul(channel(*weight)) : scale;
  // Computes (dy - sum_dy / n - (x - mean) * invstd^2 * sum_dy_xmu / n) * invstd * weight. With dy
  // = {1, 2}, x = {1, 3}, mean 2, invstd 1 and sums 3 and 1, both gradients are 0: two values
  // normalize to -1 and 1 whatever they are, so moving them changes nothing.
  Tensor grad_input = grad_out.to(accumulate)
                          .sub(channel(sum_dy).mul(norm))
                          .sub_(input.to(accumulate).sub(channel(mean)).mul_(input_factor))
                          .mul_(output_factor);
  return at::empty_like(input).copy_(grad_input);
}

}  // namespace

void add_batch_norm_kernels(const AddKernel& add) {
  add("aten::batch_norm_stats", torch::CppFunction(TORCH_FN(stats)));
  add("aten::batch_norm_gather_stats", torch::CppFunction(TORCH_FN(gather_stats)));
  add("aten::batch_norm_gather_stats_with_counts",
      torch::CppFunction(TORCH_FN(gather_stats_with_counts)));
  add("aten::batch_norm_elemt", torch::CppFunction(TORCH_FN(elemt)));
  add("aten::batch_norm_elemt.out", torch::CppFunction(TORCH_FN(elemt_out)));
  add("aten::batch_norm_backward_reduce", torch::CppFunction(TORCH_FN(backward_reduce)));
  add("aten::batch_norm_backward_elemt", torch::CppFunction(TORCH_FN(backward_elemt)));
}

}  // namespace emulator
