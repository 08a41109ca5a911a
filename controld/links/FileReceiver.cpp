#include "FileReceiver.h"

FileReceiver::FileReceiver() {
    setName("FileReceiver");
}

FileReceiver::~FileReceiver() = default;

void FileReceiver::init(std::shared_ptr<Signaller>) {}
