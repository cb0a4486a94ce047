# What an installation holds. Every program the service starts lies in one
# private folder (QMESH_INSTALL_PRIVDIR under the prefix), never on users'
# PATH: the service finds its siblings beside itself, as in build/bin.
# Users reach `qmesh` through a launcher in bin that runs the private copy, so
# /proc/self/exe, and with it "beside itself", is the private folder.
#
# Paths are worked out when installing, not when configuring, so that
# `cmake --install <build> --prefix /usr` of any build folder lays out the
# system's paths (/etc and systemd's folder of units for the /usr prefix).
include(GNUInstallDirs)

set(QMESH_INSTALL_PRIVDIR "lib/quillmesh" CACHE STRING "Folder of the installed programs, below the prefix")
set(QMESH_DATA_SOURCE "${CMAKE_SOURCE_DIR}/data")

# The delivered programs; test tools, benchmarks and test mains stay out.
set(QMESH_INSTALLED_PROGRAMS
    qmesh qmesh-screenshare-worker qmesh-screenshare-helper qmesh-manage
    qmesh-sessiond qmesh-sessionctl
    netsh reg certutil powershell rundll32)
install(TARGETS ${QMESH_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${QMESH_INSTALL_PRIVDIR})
# Builds what an installation holds, and nothing else.
add_custom_target(qmesh_installed)
add_dependencies(qmesh_installed ${QMESH_INSTALLED_PROGRAMS} qmesh_icons)

# What `qmesh serve` needs in build/bin to run from the tree (scripts/run.sh):
# the program and the siblings it or its supervisor starts beside itself
# (the stand-ins netsh, reg, certutil, powershell and rundll32, the
# screen-share worker and helper, and the connection-manager window the
# powershell stand-in runs). No test program, benchmark or package file.
add_custom_target(qmesh_service)
add_dependencies(qmesh_service qmesh qmesh-screenshare-worker qmesh-screenshare-helper qmesh-manage
                 netsh reg certutil powershell rundll32)

# The system's folder of units is systemd's own choice: /lib/systemd/system
# on Debian 12, /usr/lib/systemd/system on Debian 13.
find_package(PkgConfig REQUIRED)
pkg_get_variable(QMESH_SYSTEM_UNITDIR systemd systemdsystemunitdir)
if(NOT QMESH_SYSTEM_UNITDIR)
  set(QMESH_SYSTEM_UNITDIR "/lib/systemd/system")
endif()
install(CODE "set(QMESH_SYSTEM_UNITDIR \"${QMESH_SYSTEM_UNITDIR}\")")

# Install-time locations, from the prefix the install runs with.
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(QMESH_ETC "/etc")
    set(QMESH_UNITDIR "${QMESH_SYSTEM_UNITDIR}")
  else()
    set(QMESH_ETC "${CMAKE_INSTALL_PREFIX}/etc")
    set(QMESH_UNITDIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  endif()
  set(QMESH_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
  set(QMESH_DATADIR "${CMAKE_INSTALL_PREFIX}/share")
]])
install(CODE "set(QMESH_PRIVDIR \"\${CMAKE_INSTALL_PREFIX}/${QMESH_INSTALL_PRIVDIR}\")")

# qmesh_install_template(SOURCE DESTINATION [PROGRAM]): SOURCE with its
# @QMESH_PRIVDIR@, @QMESH_BINDIR@, @QMESH_DATADIR@ and @QMESH_ETC@ filled in
# at install time, into DESTINATION (which may name them as ${QMESH_...}).
function(qmesh_install_template source destination)
  cmake_parse_arguments(T "PROGRAM" "" "" ${ARGN})
  get_filename_component(name "${source}" NAME)
  set(mode "OWNER_READ;OWNER_WRITE;GROUP_READ;WORLD_READ")
  if(T_PROGRAM)
    list(APPEND mode OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
  endif()
  string(REPLACE ";" " " mode "${mode}")
  install(CODE "
    set(_out \"${CMAKE_BINARY_DIR}/install-templates/${name}\")
    configure_file(\"${source}\" \"\${_out}\" @ONLY)
    file(INSTALL DESTINATION \"${destination}\" TYPE FILE
         PERMISSIONS ${mode} FILES \"\${_out}\")
  ")
endfunction()

qmesh_install_template(${QMESH_DATA_SOURCE}/launcher/qmesh "\${QMESH_BINDIR}" PROGRAM)
qmesh_install_template(${QMESH_DATA_SOURCE}/launcher/quillmesh-connections "\${QMESH_PRIVDIR}" PROGRAM)
foreach(unit quillmesh.service quillmesh-sessiond.service)
  qmesh_install_template(${QMESH_DATA_SOURCE}/systemd/${unit} "\${QMESH_UNITDIR}")
endforeach()
qmesh_install_template(${QMESH_DATA_SOURCE}/desktop/quillmesh-tray.desktop "\${QMESH_ETC}/xdg/autostart")
foreach(entry quillmesh-link.desktop quillmesh-import.desktop quillmesh-manage.desktop)
  qmesh_install_template(${QMESH_DATA_SOURCE}/desktop/${entry}
                         "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications")
endforeach()
qmesh_install_template(${QMESH_DATA_SOURCE}/environment/machine-environment "\${QMESH_ETC}/quillmesh")
install(FILES ${QMESH_DATA_SOURCE}/mime/quillmesh.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
foreach(size 16 32 48)
  install(FILES ${CMAKE_BINARY_DIR}/icons/${size}/quillmesh.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${QMESH_DATA_SOURCE}/man/qmesh.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
