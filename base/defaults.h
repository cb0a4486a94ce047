// Build settings shared by several programs.
#pragma once

#include <string_view>

namespace qmesh::base {

// The domain under which a control-plane instance given by a bare name is
// reached (build setting QMESH_DEFAULT_DOMAIN).
extern const std::string_view kDefaultControlPlaneDomain;

}  // namespace qmesh::base
