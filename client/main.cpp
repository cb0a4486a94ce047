#include "client/cmd/cmd.h"

int main(int argc, char** argv) { return qmesh::cmd::Main(argc, argv); }
