# One switch for the sanitizer builds: VANTIK_SANITIZE=address gives AddressSanitizer
# with UndefinedBehaviorSanitizer, VANTIK_SANITIZE=thread gives ThreadSanitizer.
if(VANTIK_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(VANTIK_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT VANTIK_SANITIZE STREQUAL "none")
    message(FATAL_ERROR "VANTIK_SANITIZE must be none, address or thread")
endif()

# Fuzzing builds instrument everything for coverage and check with ASan and UBSan.
if(VANTIK_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "VANTIK_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++-14)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
