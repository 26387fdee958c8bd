loomview_bench(frame_bench loomview_transport OpenSSL::SSL OpenSSL::Crypto)
