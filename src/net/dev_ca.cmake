# Generates the development CA and a localhost server certificate (SAN DNS:localhost, IP:127.0.0.1) at
# configure time with the openssl CLI. Sets LH_DEV_CA_DIR, LH_DEV_CA_BUNDLE, LH_SYSTEM_CA_BUNDLE.
find_program(LH_OPENSSL openssl REQUIRED)
set(LH_DEV_CA_DIR ${PROJECT_BINARY_DIR}/devca)
set(LH_DEV_CA_DIR ${LH_DEV_CA_DIR} PARENT_SCOPE)
set(LH_SYSTEM_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt)
set(LH_DEV_CA_BUNDLE ${LH_DEV_CA_DIR}/ca-bundle.pem)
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

set(bundle "")
if(EXISTS ${LH_SYSTEM_CA_BUNDLE})
  file(READ ${LH_SYSTEM_CA_BUNDLE} bundle)
endif()
file(READ ${LH_DEV_CA_DIR}/ca.pem dev_ca)
file(WRITE ${LH_DEV_CA_BUNDLE}.tmp "${bundle}\n${dev_ca}")
file(COPY_FILE ${LH_DEV_CA_BUNDLE}.tmp ${LH_DEV_CA_BUNDLE} ONLY_IF_DIFFERENT)
file(REMOVE ${LH_DEV_CA_BUNDLE}.tmp)
