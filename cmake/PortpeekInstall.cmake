# Install helpers shared by the project's folders. Each installed file belongs
# to one Debian package, named by its install component.

find_program(PORTPEEK_GZIP gzip REQUIRED)

# Compresses SOURCE into OUTPUT at build time as Debian wants it: best
# compression, no file name or time stamp, so that a rebuild gives the same
# bytes.
function(portpeek_gzip source output)
    cmake_path(ABSOLUTE_PATH source)
    cmake_path(GET output PARENT_PATH dir)
    cmake_path(GET output STEM LAST_ONLY plain)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${dir}/${plain}
        COMMAND ${PORTPEEK_GZIP} -9nf ${dir}/${plain}
        DEPENDS ${source}
        COMMENT "Compressing ${plain}"
        VERBATIM)
    file(RELATIVE_PATH target ${PROJECT_BINARY_DIR} ${output})
    string(MAKE_C_IDENTIFIER "gzip_${target}" target)
    add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# portpeek_install_man(PAGE COMPONENT): installs the manual page PAGE (a file
# named NAME.SECTION, e.g. cardlnk.1) gzip'ed into man/manSECTION as part of
# the package COMPONENT. The version on its .TH line ("Portpeek X.Y.Z") is
# the project's, whatever the source says, so that a page never names another
# release than the programs beside it.
function(portpeek_install_man page component)
    cmake_path(GET page FILENAME name)
    string(REGEX MATCH "\\.([1-9])[a-z]*$" suffix "${name}")
    if(NOT suffix)
        message(FATAL_ERROR "${page}: a manual page's name ends in its section, e.g. .1")
    endif()
    set(section ${CMAKE_MATCH_1})
    cmake_path(ABSOLUTE_PATH page)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
    file(READ ${page} text)
    string(REGEX REPLACE "(\n?\\.TH [^\n]*\"Portpeek )[0-9][0-9.]*\"" "\\1${PROJECT_VERSION}\"" text "${text}")
    set(versioned ${CMAKE_CURRENT_BINARY_DIR}/man-source/${name})
    file(CONFIGURE OUTPUT ${versioned} CONTENT "${text}" @ONLY)
    set(gz ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
    portpeek_gzip(${versioned} ${gz})
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# portpeek_install_pkgconfig(TEMPLATE COMPONENT): installs a pkg-config file
# made from TEMPLATE (@CMAKE_INSTALL_PREFIX@, @CMAKE_INSTALL_LIBDIR@,
# @CMAKE_INSTALL_INCLUDEDIR@, @PROJECT_VERSION@) into LIBDIR/pkgconfig. It is
# filled in at install time, so that its prefix is the one installed to:
# /usr in the Debian package, whatever prefix the build was configured with.
function(portpeek_install_pkgconfig template component)
    cmake_path(ABSOLUTE_PATH template)
    cmake_path(GET template STEM LAST_ONLY name)
    set(staging ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig)
    install(CODE "
        set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
        set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
        set(PROJECT_VERSION \"${PROJECT_VERSION}\")
        string(MD5 prefix_id \"\${CMAKE_INSTALL_PREFIX}\")
        configure_file(\"${template}\" \"${staging}/\${prefix_id}/${name}\" @ONLY)
        file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
            FILES \"${staging}/\${prefix_id}/${name}\")"
        COMPONENT ${component})
endfunction()
