# libcurl is loaded on first use (curl_library.cpp), and OpenSSL by lh_util: only their headers
# are needed to build.
set(LH_net_DEPS lh_util ${CMAKE_DL_LIBS})
