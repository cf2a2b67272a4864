/*
 * Builds the message for each channel-error kind by putting the name into a fixed sentence; Other
 * returns its stored text unchanged.
 */
#include "domain/brain/error.hpp"

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"

namespace quorvane_brain {

std::string ChannelError::display() const {
  switch (kind_) {
    case Kind::Duplicate: return quorvane_base::fill("channel {:?} appears more than once", text_);
    case Kind::Unknown: return quorvane_base::fill("channel {:?} is not in the channel table", text_);
    case Kind::Other: return text_;
  }
  // Reached only for a kind value outside the enumerators.
  throw quorvane_base::Fault("unknown channel error kind");
}

}  // namespace quorvane_brain
