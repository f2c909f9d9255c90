package quor.nolk.audio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;

/** Timelines through the library's engine: segments as they are decided, the same fed whole or in pieces. */
class TimelineTest {
    static final int RATE = 44100;

    /** Three references of 20 s, and a recording of reference 2 from 3 s in, 9 s of foreign audio, reference 0. */
    static byte[][] fixture(Index index) {
        byte[][] refs = new byte[3][];
        for (int k = 0; k < refs.length; ++k) {
            refs[k] = NolkAudio.voicesPcm(61 + k, 20 * RATE);
            index.add(refs[k], 1);
        }
        ByteArrayOutputStream rec = new ByteArrayOutputStream();
        rec.write(refs[2], 4 * 3 * RATE, refs[2].length - 4 * 3 * RATE);
        rec.writeBytes(NolkAudio.voicesPcm(98, 9 * RATE));
        rec.writeBytes(refs[0]);
        return new byte[][] {rec.toByteArray()};
    }

    @Test
    void segmentsComeAsTheyAreDecidedAndEqualTheWholeRun() {
        try (Index index = new Index()) {
            byte[] rec = fixture(index)[0];
            List<Timeline.Segment> whole = Timeline.of(index, rec, 1, 6.0, 3.0, 2.0);
            List<Long> known = whole.stream().filter(Timeline.Segment::known).map(Timeline.Segment::id).toList();
            assertEquals(List.of(2L, 0L), known);
            Timeline.Segment first = whole.get(0);
            assertEquals(0.0, first.start(), 0.1);
            assertEquals(3.0, first.position(), 0.1);
            Timeline.Segment last = whole.get(whole.size() - 1);
            assertEquals(0L, last.id());
            assertEquals(17.0 + 9.0, last.start(), 0.5);
            assertTrue(whole.stream().anyMatch(s -> !s.known()), "the foreign audio is an unknown segment");
            for (int block : new int[] {12345, 4 * 2048 * 7 + 2, 4 * RATE * 3}) {  // blocks end inside samples
                List<Timeline.Segment> got = new ArrayList<>();
                int beforeFinish;
                try (Timeline t = new Timeline(index, 1, 6.0, 3.0, 2.0)) {
                    for (int at = 0; at < rec.length; at += block) {
                        got.addAll(t.feed(Arrays.copyOfRange(rec, at, Math.min(rec.length, at + block))));
                    }
                    beforeFinish = got.size();
                    got.addAll(t.finish());
                }
                assertEquals(whole, got, "blocks of " + block);
                assertTrue(beforeFinish >= 2, "segments before the end, blocks of " + block);
            }
        }
    }

    @Test
    void aStereoTimelineOfTwoEqualChannelsIsTheMonoOne() {
        try (Index index = new Index()) {
            byte[] rec = fixture(index)[0];
            byte[] stereo = new byte[2 * rec.length];
            for (int i = 0; i < rec.length; i += 4) {
                System.arraycopy(rec, i, stereo, 2 * i, 4);
                System.arraycopy(rec, i, stereo, 2 * i + 4, 4);
            }
            assertEquals(Timeline.of(index, rec, 1, 6.0, 3.0, 2.0), Timeline.of(index, stereo, 2, 6.0, 3.0, 2.0));
        }
    }

    @Test
    void misuseIsRefused() {
        Index index = new Index();
        try {
            index.add(NolkAudio.voicesPcm(71, 8 * RATE), 1);
            for (double[] bad : new double[][] {{5, 6, 1}, {5, 0, 1}, {5, 2, -1}, {Double.NaN, 1, 1}}) {
                assertThrows(IllegalArgumentException.class, () -> new Timeline(index, 1, bad[0], bad[1], bad[2]).close());
            }
            assertThrows(IllegalArgumentException.class, () -> new Timeline(index, 0).close());
            try (Timeline t = new Timeline(index, 1, 4.0, 2.0, 1.0)) {
                assertFalse(t.feed(new byte[0]).size() > 0);
                t.finish();
                assertThrows(IllegalStateException.class, () -> t.feed(new byte[8]));
                assertThrows(IllegalStateException.class, t::finish);
            }
            Timeline changed = new Timeline(index, 1);
            index.add(NolkAudio.voicesPcm(72, 8 * RATE), 1);
            assertThrows(IllegalStateException.class, () -> changed.feed(new byte[8]));
            changed.close();
            Timeline orphan = new Timeline(index, 1);
            index.close();
            assertThrows(IllegalStateException.class, orphan::finish);
            orphan.close();
            orphan.close();  // twice is harmless
            assertThrows(IllegalStateException.class, () -> orphan.feed(new byte[4]));
            assertThrows(IllegalStateException.class, () -> new Timeline(index, 1));
        } finally {
            index.close();
        }
    }

    @Test
    void aRefusedWavFileSaysWhy() {
        byte[] shortFile = {'R', 'I', 'F', 'F', 0, 0};
        NolkAudioException e = assertThrows(NolkAudioException.class, () -> NolkAudio.decodeWav(shortFile));
        assertEquals(NolkAudioException.FAILED, e.status());
        assertEquals("truncated: riff header", e.reason());
        assertTrue(e.getMessage().endsWith(": truncated: riff header"), e.getMessage());
        byte[] rifx = {'R', 'I', 'F', 'X', 4, 0, 0, 0, 'W', 'A', 'V', 'E'};
        assertEquals("invalid magic: riff signature",
                assertThrows(NolkAudioException.class, () -> NolkAudio.signatureOfWav(rifx)).reason());
    }
}
