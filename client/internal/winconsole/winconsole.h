// Attaching a windowless program to the console of the process that started it.
#pragma once

namespace qmesh::winconsole {

// Attaches to the parent's console and points standard output, error and input
// at it. False (and nothing changed) when there is no console to attach to.
bool Attach();

}  // namespace qmesh::winconsole
