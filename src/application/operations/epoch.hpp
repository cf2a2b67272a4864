#pragma once
// `epoch`: cuts windows around events out of a full-run series,
// decomposition, instantaneous attributes or per-sample time-frequency map.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/operations/conventions.hpp"
#include "domain/epochs/params.hpp"

namespace quorvane_operations {

namespace epoch {

// The one named window: each event's own length.
enum class WindowName { Duration };

// Which window is cut around each shifted onset: a name, or a fixed
// [tmin_s, tmax_s] table. Told apart by shape alone (no tag key); a table's
// keys other than tmin_s and tmax_s are ignored.
struct WindowParam {
  struct Fixed {
    double tmin_s = 0.0;
    double tmax_s = 0.0;
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  std::optional<Fixed> fixed;  // absent: the named window "duration"

  friend bool operator==(const WindowParam&, const WindowParam&) = default;
};

struct Params : params::Record<Params> {
  double lag_s = 0.0;
  WindowParam window;
  std::optional<std::vector<std::string>> conditions;
  double min_cycles = 1.0;
  std::optional<double> merge_gap_s;

  static constexpr std::string_view kTitle = "Params";
  static constexpr params::Unset kUnset = params::Unset::Null;
  static constexpr auto fields() {
    return std::tuple{
        params::required("lag_s", &Params::lag_s,
                         "Required: shift added to event times (haemodynamic delay in fMRI; 0 for EEG)."),
        params::defaulted("window", &Params::window,
                          "`\"duration\"` uses each event's own length (blocks); `{ tmin_s = -0.2, tmax_s = 0.5 }` "
                          "uses a fixed window around each onset (trials)."),
        params::optional_null("conditions", &Params::conditions, "Keep only these event labels; all by default."),
        params::defaulted("min_cycles", &Params::min_cycles,
                          "A mode or frequency is resolvable in an epoch when frequency \xc3\x97 epoch length \xe2\x89\xa5 "
                          "this, and, for maps with a cone of influence, the whole epoch is outside it (provisional "
                          "default; docs/epochs.md)."),
        params::optional_null("merge_gap_s", &Params::merge_gap_s,
                              "Merge consecutive same-label events (trials) into blocks when gaps are at most this "
                              "long."),
    };
  }

  // The epoching settings (merge_gap_s is applied to the events by the
  // operation itself), or the first failing check's message.
  quorvane_base::Result<quorvane_epochs::EpochParams, std::string> epoch_params() const;
};

}  // namespace epoch

namespace params {

template <>
struct EnumInfo<epoch::WindowName> {
  static constexpr std::string_view name = "WindowName";
  static constexpr std::array<std::string_view, 1> texts = {"duration"};
};

template <>
struct Value<epoch::WindowParam> {
  static Decoded<epoch::WindowParam> read(const Node& node);
  static Json write(const epoch::WindowParam& value);
  static Json schema(SchemaContext& ctx);
};

}  // namespace params

class EpochOperation final : public RecordOperation<epoch::Params> {
 public:
  OperationDescriptor descriptor() const override;
  quorvane_base::Result<ArtifactMap, std::string> run(const Json& params, const ArtifactMap& inputs) const override;
  std::string_view summary() const override;

 protected:
  quorvane_base::Status<std::string> check(const epoch::Params& p) const override;
};

}  // namespace quorvane_operations
