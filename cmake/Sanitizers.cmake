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
