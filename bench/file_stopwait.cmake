loomview_bench(file_stopwait_bench loomview_transport OpenSSL::SSL OpenSSL::Crypto)
