# qelva_embed(<name> <file> <symbol>): generates a source file that defines
# `extern const std::string_view qelva::<symbol>` holding the bytes of <file>, and sets
# <name>_CPP to its path. The file is regenerated whenever <file> changes.
function(qelva_embed name file symbol)
  set(out "${CMAKE_BINARY_DIR}/embedded/${name}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol}
            -P "${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake"
    DEPENDS "${file}" "${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake"
    COMMENT "Embedding ${file}"
    VERBATIM)
  set(${name}_CPP "${out}" PARENT_SCOPE)
endfunction()
