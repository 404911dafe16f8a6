# Install rules and Debian packages (cpack -G DEB): the program quelda and the libraries it
# loads, one package per library of ours, each depending on what it links.
include(GNUInstallDirs)

set(CMAKE_INSTALL_RPATH "")

# install_library(<target> <component>): the shared object and its soname link.
function(install_library target component)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component}
                              NAMELINK_SKIP)
  endif()
endfunction()

install_library(tarn libtarn)
install_library(twine libtwine)
install_library(reel libreel)
install_library(spout libspout)
install_library(halyard libhalyard)
install_library(loguru libloguru)
# Libraries of ours that only the program uses travel with it.
foreach(internal wren kestrel quelda_kernels gpu_cpu cudafont)
  install_library(${internal} quelda)
endforeach()
if(TARGET quelda)
  install(TARGETS quelda RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quelda)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelda)
set(CPACK_PACKAGE_VENDOR "Ondra Labs")
set(CPACK_PACKAGE_CONTACT "Ondra Labs <support@ondralabs.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENTS_ALL quelda libtarn libtwine libreel libspout libhalyard libloguru)
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${component})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION misc)
endforeach()
set(CPACK_COMPONENT_QUELDA_DESCRIPTION "Infrared gas-imaging camera: the main program")
set(CPACK_COMPONENT_LIBTARN_DESCRIPTION "State-machine framework of the camera")
set(CPACK_COMPONENT_LIBTWINE_DESCRIPTION "Serial port library of the camera")
set(CPACK_COMPONENT_LIBREEL_DESCRIPTION "Video capture library of the camera")
set(CPACK_COMPONENT_LIBSPOUT_DESCRIPTION "RTSP streaming library of the camera")
set(CPACK_COMPONENT_LIBHALYARD_DESCRIPTION "ONVIF service of the camera (stand-in)")
set(CPACK_COMPONENT_LIBLOGURU_DESCRIPTION "Logger of the camera")
# Each package depends on the packages of ours whose libraries it links.
set(CPACK_COMPONENT_QUELDA_DEPENDS libtarn libtwine libreel libspout libhalyard libloguru)
set(CPACK_COMPONENT_LIBTARN_DEPENDS libloguru)
set(CPACK_COMPONENT_LIBSPOUT_DEPENDS libloguru)
set(CPACK_COMPONENT_LIBHALYARD_DEPENDS libloguru)
# The package-local libraries resolve each other through the shared library folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
include(CPack)
