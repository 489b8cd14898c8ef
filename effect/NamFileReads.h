#pragma once

#include "neural/NAMPlayer.h"

#include <filesystem>
#include <map>
#include <memory>

// The `.nam` files of one load, each read and checked once for the players of both channels,
// which load from the same file one after the other.
class NamFileReads {
public:
    bool load(NAMPlayer& player, const std::filesystem::path& file, Error* error) {
        auto [read, first] = reads_.try_emplace(file);
        if (first) read->second.file = NAMPlayer::readModelFile(file.string(), &read->second.error);
        if (!read->second.file) {
            if (error) *error = read->second.error;
            return false;
        }
        return player.loadModel(*read->second.file, error);
    }

private:
    struct Read {
        std::shared_ptr<const NAMPlayer::ModelFile> file;
        Error error;
    };
    std::map<std::filesystem::path, Read> reads_;
};
