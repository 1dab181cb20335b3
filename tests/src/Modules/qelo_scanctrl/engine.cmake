# The engine binding tests build archives with minizip and hash files with OpenSSL.
target_link_libraries(test_sapscan PRIVATE PkgConfig::MINIZIP OpenSSL::Crypto)
