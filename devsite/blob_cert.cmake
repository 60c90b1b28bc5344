# A certificate of the development CA for the blob-storage stand-in: the service's development
# origin (localhost) and the presigned-upload host of the development site. Made at configure time,
# again whenever the CA or the names change.
find_program(LH_OPENSSL openssl REQUIRED)
get_property(LH_DEV_CA_DIR GLOBAL PROPERTY LH_DEV_CA_DIR)
set(LH_BLOB_CERT ${LH_DEV_CA_DIR}/blob-server.pem)
set(LH_BLOB_KEY ${LH_DEV_CA_DIR}/blob-server.key)
set(ext "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n"
        "subjectAltName=DNS:localhost,DNS:uploads.lanternhook.test,IP:127.0.0.1\n")
string(CONCAT ext ${ext})
set(old_ext "")
if(EXISTS ${LH_DEV_CA_DIR}/blob-server.ext)
  file(READ ${LH_DEV_CA_DIR}/blob-server.ext old_ext)
endif()
if(NOT EXISTS ${LH_BLOB_CERT} OR NOT old_ext STREQUAL ext
   OR ${LH_DEV_CA_DIR}/ca.pem IS_NEWER_THAN ${LH_BLOB_CERT})
  file(WRITE ${LH_DEV_CA_DIR}/blob-server.ext "${ext}")
  foreach(step
      "req;-newkey;ec;-pkeyopt;ec_paramgen_curve:prime256v1;-nodes;-keyout;blob-server.key;-out;blob-server.csr;-subj;/CN=blob stand-in"
      "x509;-req;-in;blob-server.csr;-CA;ca.pem;-CAkey;ca.key;-CAcreateserial;-out;blob-server.pem;-days;825;-extfile;blob-server.ext")
    execute_process(COMMAND ${LH_OPENSSL} ${step} WORKING_DIRECTORY ${LH_DEV_CA_DIR}
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "openssl failed for the blob stand-in certificate: ${err}")
    endif()
  endforeach()
endif()
