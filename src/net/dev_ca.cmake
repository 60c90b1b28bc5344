# Generates the development CA and a localhost server certificate (SAN DNS:localhost, IP:127.0.0.1) at
# configure time with the openssl CLI, and embeds both in the program when the configured site
# origin is a loopback development origin (and only then). Sets LH_DEV_CA_DIR and
# LH_DEV_TRUST_SOURCE (the generated source with the embedded certificates).
find_program(LH_OPENSSL openssl REQUIRED)
set(LH_DEV_CA_DIR ${PROJECT_BINARY_DIR}/devca)
set(LH_DEV_CA_DIR ${LH_DEV_CA_DIR} PARENT_SCOPE)
set_property(GLOBAL PROPERTY LH_DEV_CA_DIR ${LH_DEV_CA_DIR})

function(lh_openssl)
  execute_process(COMMAND ${LH_OPENSSL} ${ARGN} WORKING_DIRECTORY ${LH_DEV_CA_DIR}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGV0} failed: ${err}")
  endif()
endfunction()

if(NOT EXISTS ${LH_DEV_CA_DIR}/server.pem)
  file(MAKE_DIRECTORY ${LH_DEV_CA_DIR})
  file(WRITE ${LH_DEV_CA_DIR}/server.ext
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=serverAuth\n"
    "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
  lh_openssl(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
    -keyout ca.key -out ca.pem -days 3650 -subj "/CN=LanternHook Development CA"
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
  lh_openssl(req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
    -keyout server.key -out server.csr -subj "/CN=localhost")
  lh_openssl(x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial
    -out server.pem -days 825 -extfile server.ext)
endif()

# Loopback development origins: the same rule as net::is_loopback_dev_origin.
if(LH_SITE_ORIGIN MATCHES "^https://(localhost|127\\.0\\.0\\.1|\\[::1\\])$")
  set(LH_DEV_TRUST ON)
else()
  set(LH_DEV_TRUST OFF)
endif()
set(dev_ca "")
set(dev_server "")
if(LH_DEV_TRUST)
  file(READ ${LH_DEV_CA_DIR}/ca.pem dev_ca)
  file(READ ${LH_DEV_CA_DIR}/server.pem dev_server)
endif()
set(LH_DEV_TRUST_SOURCE ${PROJECT_BINARY_DIR}/generated/dev_trust_pems.cpp)
set(LH_DEV_TRUST_SOURCE ${LH_DEV_TRUST_SOURCE} PARENT_SCOPE)
file(WRITE ${LH_DEV_TRUST_SOURCE}.tmp
  "// Generated at configure time from the development CA; do not edit.\n"
  "extern const char kLhDevCaPem[];\nextern const char kLhDevServerPem[];\n"
  "const char kLhDevCaPem[] = R\"PEM(${dev_ca})PEM\";\n"
  "const char kLhDevServerPem[] = R\"PEM(${dev_server})PEM\";\n")
file(COPY_FILE ${LH_DEV_TRUST_SOURCE}.tmp ${LH_DEV_TRUST_SOURCE} ONLY_IF_DIFFERENT)
file(REMOVE ${LH_DEV_TRUST_SOURCE}.tmp)
