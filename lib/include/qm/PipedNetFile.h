// PipedNetFile: a file's contents carried over a pair of record streams (the user proxy's
// standard input and output, or any two streams that face one peer).
//
// Wire: the sender writes the contents as records, each an XDR int n (1 to kChunk) followed by n
// bytes as they are; a record with n = 0 ends the contents. The receiver then answers with one
// record holding an int: 0 when it took the whole file, else the errno of the write that failed.
// Each record read is preceded by the stream's move to the next record (skiprecord), as
// everywhere in the library.
//
// Failures throw a QmError (the caller owns and deletes it): severity 1 (ERROR) for a file error
// (the local file could not be read or written, or the receiver refused the contents), severity 0
// for a stream error (the streams cannot be trusted any more). After a failed write the receiver
// reads the rest of the contents, so that the two streams stay in step.
//
// The object owns nothing: the file and the streams stay the caller's. One thread at a time.
#ifndef QM_PIPEDNETFILE_H
#define QM_PIPEDNETFILE_H

class FileDesc;
class NetStream;
class QmError;

class PipedNetFile {
 public:
  static constexpr int kChunk = 65536;

  // file: the local file (read by sendFile from its current position, written by receiveFile);
  // in: the decoding stream from the peer; out: the encoding stream to it.
  PipedNetFile(FileDesc* file, NetStream* in, NetStream* out);

  // Sends the file; throws QmError* (above). The number of bytes sent.
  long long sendFile();
  // Receives a file into the local file; throws QmError* (above). The number of bytes written.
  long long receiveFile();

 private:
  int send_status(int status);
  static QmError* stream_error(const char* what);

  FileDesc* file_;
  NetStream* in_;
  NetStream* out_;
};

#endif
