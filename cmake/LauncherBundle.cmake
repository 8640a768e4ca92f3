# Brindlemoor.app in the build folder: the launcher executable and the signing tool in Contents/MacOS/, an
# Info.plist naming the executable, the whole bundle signed. No private key is ever committed: without a key
# given here, a throw-away key is made once in the build folder.
set(BRINDLEMOOR_SIGNING_KEY "" CACHE FILEPATH
    "Ed25519 private key (PEM) that signs Brindlemoor.app; empty: a throw-away key in the build folder")

if(BRINDLEMOOR_SIGNING_KEY)
    set(_signing_key "${BRINDLEMOOR_SIGNING_KEY}")
else()
    set(_signing_key "${CMAKE_BINARY_DIR}/signing/throwaway-signing-key.pem")
    add_custom_command(OUTPUT "${_signing_key}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/signing"
        COMMAND codesign genkey "${_signing_key}"
        COMMENT "Generating a throw-away signing key"
        VERBATIM)
endif()

set(BUNDLE_EXECUTABLE brindlemoor-launcher)
# The tests start the launcher from (a copy of) this bundle.
set(BRINDLEMOOR_BUNDLE_DIR "${CMAKE_BINARY_DIR}/Brindlemoor.app")
set(_bundle "${BRINDLEMOOR_BUNDLE_DIR}")
set(_plist "${CMAKE_BINARY_DIR}/bundle/Info.plist")
configure_file("${CMAKE_CURRENT_LIST_DIR}/Info.plist.in" "${_plist}" @ONLY)

add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/bundle/Brindlemoor.app.stamp"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${_bundle}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_bundle}/Contents/MacOS"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:brindlemoor-launcher>" "$<TARGET_FILE:codesign>"
            "${_bundle}/Contents/MacOS/"
    COMMAND ${CMAKE_COMMAND} -E copy "${_plist}" "${_bundle}/Contents/Info.plist"
    COMMAND codesign sign "${_signing_key}" "${_bundle}"
    COMMAND ${CMAKE_COMMAND} -E touch "${CMAKE_BINARY_DIR}/bundle/Brindlemoor.app.stamp"
    DEPENDS brindlemoor-launcher codesign "${_plist}" "${_signing_key}"
    COMMENT "Assembling and signing Brindlemoor.app"
    VERBATIM)
add_custom_target(brindlemoor_bundle ALL DEPENDS "${CMAKE_BINARY_DIR}/bundle/Brindlemoor.app.stamp")
