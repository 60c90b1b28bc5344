set(LH_platform_DEPS lh_util)
# Secret Service (libsecret) and GIO for the credential store, D-Bus calls and the Downloads folder.
if(NOT TARGET PkgConfig::LH_PLATFORM_GLIB)
  pkg_check_modules(LH_PLATFORM_GLIB REQUIRED IMPORTED_TARGET GLOBAL libsecret-1 gio-2.0 glib-2.0)
endif()
set(LH_platform_PRIVATE_DEPS PkgConfig::LH_PLATFORM_GLIB)
