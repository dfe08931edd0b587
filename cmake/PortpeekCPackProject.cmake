# Read by CPack before it makes the packages (CPACK_PROJECT_CONFIG_FILE).
# CPack's DEB generator has one switch for a shlibs file for every package,
# but only libcardlnk1's library is one for others to link: the Python
# module's extension is no library, and listing it would be wrong. So the
# switch follows the component that is being packaged.
function(portpeek_shlibs_per_component variable access value)
    if(access STREQUAL "MODIFIED_ACCESS")
        if(value STREQUAL "libcardlnk1")
            set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON PARENT_SCOPE)
        else()
            set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF PARENT_SCOPE)
        endif()
    endif()
endfunction()
variable_watch(CPACK_DEB_PACKAGE_COMPONENT portpeek_shlibs_per_component)
