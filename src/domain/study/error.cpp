/*
 * Turns a StudyError into its one-line message. The name, subject and value fields are quoted with
 * the {:?} form, while Other returns its stored message as it is.
 */
#include "domain/study/error.hpp"

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"

namespace quorvane_study {

using quorvane_base::fill;

std::string StudyError::display() const {
  switch (kind_) {
    case Kind::ColumnClash:
      return fill("column {:?} appears in more than one participants table; give one a prefix", name_);
    case Kind::DuplicateFeature: return fill("feature {:?} appears more than once", name_);
    case Kind::NoColumn: return fill("no column {:?}", name_);
    case Kind::NotNumber: return fill("{:?} of subject {:?} is {:?}, not a number", name_, subject_, value_);
    case Kind::Other: return name_;
  }
  // Reached only when kind_ holds a value outside the enum, since every Kind returns above.
  throw quorvane_base::Fault("unknown study error kind");
}

}  // namespace quorvane_study
