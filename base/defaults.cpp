/*
 * The build's QMESH_DEFAULT_DOMAIN becomes a constant; compiling without it fails.
 */
#include "base/defaults.h"

#ifndef QMESH_DEFAULT_DOMAIN
#error "QMESH_DEFAULT_DOMAIN must be set by the build"
#endif

namespace qmesh::base {

const std::string_view kDefaultControlPlaneDomain = QMESH_DEFAULT_DOMAIN;

}  // namespace qmesh::base
