package quor.nolk.audio;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import org.junit.jupiter.api.Test;

/** Each native method returns the same bytes as the C export (the golden outputs) for one input. */
class GoldenBytesTest {
    static final Path BLOBS = Path.of(System.getProperty("nolk.golden.dir", "tests/golden"), "blobs");

    static byte[] blob(String name, int len) throws IOException {
        byte[] all = Files.readAllBytes(BLOBS.resolve(name));
        return len < 0 ? all : Arrays.copyOf(all, len);
    }

    static byte[] ok(byte[] result, int[] status) {
        assertEquals(0, status[0]);
        return result;
    }

    @Test
    void decodeAndSignatureOfWav() throws IOException {
        int[] s = new int[1];
        byte[] wav = blob("644ce5fcfa78ac74bef1.bin", 3420);
        assertArrayEquals(blob("0a2b14580519c86c399d.bin", -1), ok(NolkAudio.decodeWavNative(wav, s), s));
        assertArrayEquals(blob("374708fff7719dd5979e.bin", -1), ok(NolkAudio.signatureWavNative(wav, s), s));
    }

    @Test
    void signatureOfPcm() throws IOException {
        int[] s = new int[1];
        assertArrayEquals(blob("ca306248b4c155329977.bin", -1),
                ok(NolkAudio.signaturePcmNative(blob("8477fdd227e331450a8d.bin", 49152), 2, s), s));
        assertArrayEquals(blob("1a15d68991bb989c1031.bin", -1),
                ok(NolkAudio.signaturePcmNative(blob("7c154d875d5b20f9c580.bin", 16384), 1, s), s));
    }

    @Test
    void voices() throws IOException {
        int[] s = new int[1];
        assertArrayEquals(blob("e1efc612f8ecf44873dc.bin", -1), ok(NolkAudio.voicesPcmNative(0x6102dd7063e8540eL, 6144, s), s));
    }

    @Test
    void matchBeforeAndAfterAdd() throws IOException {
        int[] s = new int[1];
        byte[] pcm = blob("002262757561df624da9.bin", 49152);
        long h = NolkAudio.indexNewNative();
        try {
            assertArrayEquals(blob("da343a11555ba9255303.bin", -1), ok(NolkAudio.matchNative(h, pcm, 1, s), s));
            NolkAudio.indexAddNative(h, pcm, 1, s);
            assertEquals(0, s[0]);
            assertArrayEquals(blob("bca479a5d7fdbe0b9b51.bin", -1), ok(NolkAudio.matchNative(h, pcm, 1, s), s));
        } finally {
            NolkAudio.indexFreeNative(h);
        }
    }
}
