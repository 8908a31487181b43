# The trusted keys of the updater: UPDATE_TRUSTED_KEYS names one or more
# Ed25519 public key files (PEM, as "openssl pkey -pubout" writes them). Each
# is read at configure time with the openssl command and its 32 raw key bytes
# are written into a generated source of the package library. A file that is
# not an Ed25519 public key (a private key included: it must never be built
# in) stops the configuration. A relative path is taken from the source
# folder. The keys and the downgrade policy (UPDATE_ALLOW_DOWNGRADE) form one
# record of the binary that "pkgtool keys UPDATER" reads back.
function(update_trusted_keys_source out keys)
    set(rows "")
    set(count 0)
    file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/generated")
    foreach(key IN LISTS keys)
        get_filename_component(path "${key}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
        if(NOT EXISTS "${path}")
            message(FATAL_ERROR "UPDATE_TRUSTED_KEYS: ${path} does not exist")
        endif()
        find_program(UPDATE_OPENSSL_COMMAND openssl REQUIRED)
        set(der "${CMAKE_CURRENT_BINARY_DIR}/generated/key${count}.der")
        execute_process(COMMAND "${UPDATE_OPENSSL_COMMAND}" pkey -pubin -in "${path}" -outform DER -out "${der}"
                        RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
        set(hex "")
        if(rc EQUAL 0)
            file(READ "${der}" hex HEX)
            file(REMOVE "${der}")
        endif()
        # SubjectPublicKeyInfo of Ed25519 (OID 1.3.101.112), then the 32 bytes.
        string(LENGTH "${hex}" len)
        string(SUBSTRING "${hex}0000000000000000000000000" 0 24 prefix)
        if(NOT rc EQUAL 0 OR NOT len EQUAL 88 OR NOT prefix STREQUAL "302a300506032b6570032100")
            message(FATAL_ERROR "UPDATE_TRUSTED_KEYS: ${path} is not an Ed25519 public key in PEM form "
                                "(make one with: openssl pkey -in PRIVATE -pubout -out PUBLIC) ${err}")
        endif()
        string(SUBSTRING "${hex}" 24 64 raw)
        string(REGEX REPLACE "(..)" "0x\\1, " bytes "${raw}")
        string(APPEND rows "    ${bytes} // ${path}\n")
        set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
        math(EXPR count "${count} + 1")
    endforeach()
    # One record that the package tool reads back from the binary
    # (UPDATE_TRUST_RECORD_MAGIC in package.h): magic, key count, downgrade
    # policy, two zero bytes, the keys. The count is read through a volatile
    # load so that the record stays in the binary whatever the optimiser sees.
    if(count GREATER 64)
        message(FATAL_ERROR "UPDATE_TRUSTED_KEYS: at most 64 keys")
    endif()
    if(UPDATE_ALLOW_DOWNGRADE)
        set(policy 1)
    else()
        set(policy 0)
    endif()
    string(CONCAT body "namespace {\n\n"
           "const unsigned char g_aucTrustRecord[] __attribute__((used, aligned(4))) = {\n"
           "    'U', 'P', 'D', 'T', 'R', 'S', 'T', '1', ${count}, ${policy}, 0, 0,\n${rows}};\n\n"
           "}  // namespace\n\n"
           "size_t UPDATE_TrustedKeyCount()\n{\n"
           "    return *static_cast<const volatile unsigned char *>(&g_aucTrustRecord[8]);\n}\n\n"
           "bool UPDATE_DowngradeAllowed()\n{\n"
           "    return *static_cast<const volatile unsigned char *>(&g_aucTrustRecord[9]) != 0;\n}\n\n"
           "const unsigned char (*UPDATE_TrustedKeys())[UPDATE_SIG_KEY_SIZE]\n{\n"
           "    return UPDATE_TrustedKeyCount() == 0 ? nullptr\n"
           "                                         : reinterpret_cast<const unsigned char (*)[UPDATE_SIG_KEY_SIZE]>(\n"
           "                                               g_aucTrustRecord + UPDATE_TRUST_RECORD_HEAD_SIZE);\n}\n")
    string(JOIN "" content
           "// Generated from UPDATE_TRUSTED_KEYS by cmake/trusted_keys.cmake: the raw\n"
           "// Ed25519 public keys whose signatures this updater requires.\n"
           "#include \"package/package.h\"\n\n" "${body}")
    file(CONFIGURE OUTPUT "${out}" CONTENT "${content}" @ONLY)
    message(STATUS "Trusted package keys: ${count}, downgrades allowed: ${policy}")
endfunction()
