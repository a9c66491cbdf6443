# Installation layout and the Debian package.
#
#   cmake --install BUILD --prefix /usr/local     (what `make install` does)
#   cd BUILD && cpack -G DEB                       (one .deb per package below)
#
# The Updater itself and the bash completion are installed by the top-level list; the
# tools and the virtual lab install themselves from their own folders; every man page
# is installed here, beside the rest of packaging/.

include(GNUInstallDirs)

# Installing and packaging take the installed programs only: `make install` builds
# everything first anyway, and the package need not wait for the tests and benchmarks.
if(NOT DEFINED CMAKE_SKIP_INSTALL_ALL_DEPENDENCY)
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
endif()

# Three packages, one per audience (install components):
#   updater  velmarine-updater        Updater, birdtool, the sharing tools, udev rules,
#                                     completion: what a user at a machine with modules needs
#   server   velmarine-update-server  the reference update server, as an offline mirror
#   lab      velmarine-lab            the virtual lab's simulators
# Each depends only on the libraries its own programs link, so installing the updater
# brings in nothing of the lab (umockdev, cpp-httplib).
set(_velmarine_packages updater velmarine-updater server velmarine-update-server lab velmarine-lab)

# Rules for udev: system-wide rules live in /lib/udev/rules.d (merged into /usr on current
# Debian), so the package puts them under the /usr prefix. For a /usr/local install, copy the
# file to /etc/udev/rules.d by hand: udev does not read /usr/local.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-velmarine.rules DESTINATION lib/udev/rules.d COMPONENT updater)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/velmarine-updater COMPONENT updater)
if(TARGET update_server)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/update_server/README.md DESTINATION share/doc/velmarine-update-server
          COMPONENT server)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/sim/README.md DESTINATION share/doc/velmarine-lab RENAME sim.md COMPONENT lab)
install(FILES ${PROJECT_SOURCE_DIR}/sim/module/README.md DESTINATION share/doc/velmarine-lab RENAME sim-module.md
        COMPONENT lab)
install(FILES ${PROJECT_SOURCE_DIR}/sim/usb/README.md DESTINATION share/doc/velmarine-lab RENAME sim-usb.md
        COMPONENT lab)
# The i.MX boot-ROM simulator belongs to the virtual lab like the other simulators.
if(TARGET velmarine-imx-sim)
  install(TARGETS velmarine-imx-sim RUNTIME DESTINATION bin COMPONENT lab)
endif()

# Man pages and the Debian changelog are installed compressed (gzip -9n: no name or time
# stamp, so a rebuild gives the same bytes), as Debian policy asks.
function(velmarine_install_gzipped source destination name component)
  install(CODE "
    set(_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}\")
    file(MAKE_DIRECTORY \"\${_dir}\")
    execute_process(COMMAND gzip -9nc \"${source}\" OUTPUT_FILE \"\${_dir}/${name}.gz\" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR \"gzip ${source} failed\")
    endif()
    message(STATUS \"Installing: \${_dir}/${name}.gz\")" COMPONENT ${component})
endfunction()

# page:target:component; a page is installed with the program it describes.
foreach(_entry Updater:Updater:updater birdtool:birdtool:updater velmarine-share:velmarine-share:updater
               velmarine-shared:velmarine-shared:updater velmarine-update-server:update_server:server
               velmarine-sim:velmarine-sim:lab velmarine-lpc-sim:velmarine-lpc-sim:lab
               velmarine-imx-sim:velmarine-imx-sim:lab velmarine-usbsim:velmarine-usbsim:lab
               velmarine-fleet:velmarine-fleet:updater)
  string(REPLACE ":" ";" _parts ${_entry})
  list(GET _parts 0 _page)
  list(GET _parts 1 _target)
  list(GET _parts 2 _component)
  if(TARGET ${_target})
    velmarine_install_gzipped(${PROJECT_SOURCE_DIR}/packaging/${_page}.1 share/man/man1 ${_page}.1 ${_component})
  endif()
endforeach()

# copyright and changelog.Debian in every package's documentation folder.
# The date honours SOURCE_DATE_EPOCH, for reproducible packages.
string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
list(LENGTH _velmarine_packages _n)
math(EXPR _last "${_n} - 1")
foreach(_i RANGE 0 ${_last} 2)
  math(EXPR _j "${_i} + 1")
  list(GET _velmarine_packages ${_i} _component)
  list(GET _velmarine_packages ${_j} _package)
  set(VELMARINE_PACKAGE ${_package})
  set(VELMARINE_CHANGELOG_DATE "${_changelog_date}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
                 ${PROJECT_BINARY_DIR}/packaging/${_package}/changelog.Debian @ONLY)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION share/doc/${_package}
          COMPONENT ${_component})
  velmarine_install_gzipped(${PROJECT_BINARY_DIR}/packaging/${_package}/changelog.Debian share/doc/${_package}
                            changelog.Debian ${_component})
  string(TOUPPER ${_component} _upper)
  set(CPACK_DEBIAN_${_upper}_PACKAGE_NAME ${_package})
endforeach()

set(CPACK_PACKAGE_NAME "velmarine-updater")
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Corvane support <support@corvane.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL updater server lab)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Shared-library dependencies come from each package's own binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_COMPONENT_UPDATER_DESCRIPTION
    "Firmware update and maintenance tool for Velmarine instrument modules\n\
Updater lists Velmarine modules on USB, on TCP/IP and behind a routing module,\n\
downloads firmware builds from an update server into a local store, updates\n\
modules, and recovers LPC and i.MX modules through their boot ROMs. The package\n\
also carries birdtool (firmware file authoring), velmarine-share and\n\
velmarine-shared (share a module between programs and hosts through a network\n\
server, and find shared modules), bash completion and udev rules that give the\n\
user at the machine (and the plugdev group) access to modules.")
set(CPACK_DEBIAN_UPDATER_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_UPDATER_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_UPDATER_PACKAGE_SUGGESTS "velmarine-update-server")
set(CPACK_DEBIAN_UPDATER_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/debian/postinst")

set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "Reference update server for Velmarine firmware (offline mirror)\n\
velmarine-update-server serves firmware builds, build lists, recovery\n\
information and feature tokens to Updater from a plain directory of BIRD\n\
files, so machines without Internet access can update and recover modules.\n\
--check lists what every module and chip fingerprint will get.")
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION "net")

set(CPACK_COMPONENT_LAB_DESCRIPTION
    "Virtual lab of simulated Velmarine modules and boot ROMs\n\
Simulated modules on TCP/IP, serial lines, emulated USB (umockdev) and behind\n\
a routing module, and simulated LPC and i.MX boot ROMs, for trying and testing\n\
Updater without hardware. The simulators answer network discovery: run them\n\
inside a private network namespace.")
set(CPACK_DEBIAN_LAB_PACKAGE_SECTION "devel")
# The emulated-USB lab runs its command under umockdev-wrapper.
set(CPACK_DEBIAN_LAB_PACKAGE_DEPENDS "umockdev")

include(CPack)

# Quick check of what gets installed: udev rule syntax, man page, completion script.
if(UPDATER_BUILD_TESTS)
  add_test(NAME packaging_files
           COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/check_files.sh ${PROJECT_SOURCE_DIR}/packaging)
  set_tests_properties(packaging_files PROPERTIES TIMEOUT 60 LABELS packaging)
  # The completions of Updater and the tools, over a temporary store.
  add_test(NAME packaging_completion
           COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/check_completion.sh ${PROJECT_SOURCE_DIR}/packaging)
  set_tests_properties(packaging_completion PROPERTIES TIMEOUT 60 LABELS packaging)
endif()
