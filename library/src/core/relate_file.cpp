#include "core/relate_file.hpp"

#include "core/panic.hpp"

namespace corvantis::core::relate_file {

std::string_view message(RelateConfigError error) {
  switch (error) {
    case RelateConfigError::NotClosedObject:
      return "a relate question file is one closed version-one object";
    case RelateConfigError::NoRules: return "relate takes one or more distinct relation rules";
    case RelateConfigError::BadRule:
      return "a relate relation is NAME=SOURCE_KIND:TARGET_KIND, or a bare NAME";
    case RelateConfigError::BadFields:
      return "relate fields are RFC 6901 pointers named `name` and `kind`";
    case RelateConfigError::BadThreshold:
      return "the relate threshold is one cut above zero and at most one";
    case RelateConfigError::OtherCommand: return "the question file holds another command's question";
    case RelateConfigError::SingleEither:
      return "a single-answer relation is directed, so `single` and `either` do not mix";
  }
  core::panic("defect: a relate settings error out of range");
}

}  // namespace corvantis::core::relate_file
